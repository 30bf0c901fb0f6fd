// The Windows Env: UTF-16 paths, CreateFileW with CREATE_NEW for exclusive
// creation, FlushFileBuffers for durability, MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH for the atomic
// replacement (NTFS flushes the rename itself: there is no directory to sync).
// Permission bits (`mode`) have no meaning here: files inherit the ACL of their
// directory, the station directory of the user who runs the agent.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include "port/env.h"
#include "port/utf16_win.h"

namespace korvana {
namespace {

std::string ErrorText(const std::string& what, const std::string& path, DWORD err) {
  return what + " " + path + ": " + port::SystemMessage(err);
}

bool IsMissing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// One handle, closed on every path.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  bool close() {
    if (!valid()) return true;
    bool ok = CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

Status WriteAll(HANDLE h, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr))
      return Status::Error(ErrorText("Falha ao escrever", path, GetLastError()));
    p += written;
    left -= written;
  }
  return Status::OK();
}

// Creates `path` (which must not exist), writes `contents` and flushes them
// to disk; the file is removed again when a step fails.
Status CreateWriteFlush(const std::string& path, std::string_view contents) {
  const std::wstring wpath = port::Widen(path);
  Handle h(CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Status::Error(ErrorText("Falha ao criar", path, GetLastError()));
  Status s = WriteAll(h.get(), contents, path);
  if (s.ok() && !FlushFileBuffers(h.get()))
    s = Status::Error(ErrorText("Falha ao sincronizar", path, GetLastError()));
  if (!h.close() && s.ok()) s = Status::Error(ErrorText("Falha ao fechar", path, GetLastError()));
  if (!s.ok()) DeleteFileW(wpath.c_str());
  return s;
}

std::string UniqueSuffix() {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(GetCurrentProcessId()) + "." + std::to_string(counter.fetch_add(1)) + "." +
         std::to_string(rng() % 1000000000ULL);
}

std::string DirOf(const std::string& path) {
  std::string dir = port::Narrow(std::filesystem::path(port::Widen(path)).parent_path().c_str());
  return dir.empty() ? "." : dir;
}

class WinEnv final : public Env {
 public:
  bool FileExists(const std::string& path) override {
    return GetFileAttributesW(port::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  Status ReadFile(const std::string& path, std::string* contents) override {
    contents->clear();
    Handle h(CreateFileW(port::Widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
      DWORD err = GetLastError();
      if (IsMissing(err)) return NotFoundError(path);
      return Status::Error(ErrorText("Falha ao abrir", path, err));
    }
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
        return Status::Error(ErrorText("Falha ao ler", path, GetLastError()));
      if (n == 0) break;
      contents->append(buf, n);
    }
    return Status::OK();
  }

  Status WriteFileAtomic(const std::string& path, std::string_view contents,
                         const std::string& tmp_dir, int) override {
    const std::string dir = tmp_dir.empty() ? DirOf(path) : tmp_dir;
    const std::string name =
        port::Narrow(std::filesystem::path(port::Widen(path)).filename().c_str());
    const std::string tmp = dir + "\\." + name + ".tmp-" + UniqueSuffix();
    Status s = CreateWriteFlush(tmp, contents);
    if (!s.ok()) return s;
    const std::wstring wtmp = port::Widen(tmp);
    if (!MoveFileExW(wtmp.c_str(), port::Widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      s = Status::Error(ErrorText("Falha ao substituir", path, GetLastError()));
      DeleteFileW(wtmp.c_str());
    }
    return s;
  }

  Status CreateNewFile(const std::string& path, std::string_view contents, int) override {
    return CreateWriteFlush(path, contents);
  }

  Status CreateDirs(const std::string& path) override {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(port::Widen(path)), ec);
    if (ec) return Status::Error("Falha ao criar o diretório " + path + ": " + ec.message());
    return Status::OK();
  }

  Status RemoveFile(const std::string& path) override {
    if (!DeleteFileW(port::Widen(path).c_str())) {
      DWORD err = GetLastError();
      if (!IsMissing(err)) return Status::Error(ErrorText("Falha ao remover", path, err));
    }
    return Status::OK();
  }
};

}  // namespace

Env* Env::Default() {
  static Env* env = new WinEnv;
  return env;
}

}  // namespace korvana
