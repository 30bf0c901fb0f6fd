// Test helper: runs a program with no arguments in a given working directory
// and waits for it (the updater is always started that way).
#ifndef KORVANA_UPDATER_TESTDATA_RUN_IN_H_
#define KORVANA_UPDATER_TESTDATA_RUN_IN_H_

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace updater_testing {

// Exit status of `program` run in `dir`; -1 when it could not run or died by a signal.
inline int RunIn(const std::string& dir, const std::string& program) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to `seconds` for `path` to exist.
inline bool WaitForFile(const std::string& path, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::filesystem::exists(path);
}

}  // namespace updater_testing

#endif  // KORVANA_UPDATER_TESTDATA_RUN_IN_H_
