// updater: installs the pending update that the agent left in the working
// directory (update_Korvana.exe and update_version.txt), then starts the
// agent (Korvana.exe). It takes no arguments, shows nothing and writes no log.
//
// The installation runs strictly in order: wait one second (the agent that
// started this program may still be ending), delete Korvana.exe, rename the
// new executable into its place, delete version.txt, rename the new version
// file into its place. The first failing step ends the sequence silently;
// nothing done is undone, so the next run tries again from what is left.
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "updater/start_process.h"

namespace {

namespace fs = std::filesystem;

// The same names on every system.
constexpr const char* UPDATE_EXE = "update_Korvana.exe";
constexpr const char* UPDATE_VERSAO = "update_version.txt";
constexpr const char* APP_EXE = "Korvana.exe";
constexpr const char* APP_VERSAO = "version.txt";

bool Exists(const char* name) {
  std::error_code ec;
  return fs::exists(name, ec);
}

bool RemoveIfExists(const char* name) {
  if (!Exists(name)) return true;
  std::error_code ec;
  return fs::remove(name, ec) && !ec;
}

bool Rename(const char* from, const char* to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

void aplicar_atualizacao() {
  if (!Exists(UPDATE_EXE) || !Exists(UPDATE_VERSAO)) return;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!RemoveIfExists(APP_EXE)) return;
  if (!Rename(UPDATE_EXE, APP_EXE)) return;
  if (!RemoveIfExists(APP_VERSAO)) return;
  Rename(UPDATE_VERSAO, APP_VERSAO);
}

}  // namespace

int main() {
  aplicar_atualizacao();
  if (Exists(APP_EXE) && !updater::start_detached(APP_EXE)) return 1;
  return 0;
}
