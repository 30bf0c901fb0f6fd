// The Windows Env: UTF-16 paths, CreateFileW with CREATE_NEW for exclusive
// creation, FlushFileBuffers for durability, MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH for the atomic
// replacement (NTFS flushes the rename itself: there is no directory to sync).
// Permission bits (`mode`) have no meaning here: every file and directory is
// created with the protected one-entry DACL of port/owner_only_win.h (the
// current user alone, full access), the counterpart of 0600 and 0700.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "port/env.h"
#include "port/owner_only_win.h"
#include "port/utf16_win.h"

namespace korvana {
namespace {

// GetLastError() must be read before any other system call can replace it, so callers fetch the
// code at the point of failure and pass it in.
std::string ErrorText(const std::string& what, const std::string& path, DWORD err) {
  return what + " " + path + ": " + port::SystemMessage(err);
}

// Windows tells a missing file from a missing directory above it; both count as missing here, as
// ENOENT does on POSIX.
bool IsMissing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// One handle, closed on every path.
class Handle {
 public:
  // Expects the result of CreateFileW, which signals failure with INVALID_HANDLE_VALUE and not
  // with null. Copying is deleted because two owners would close the same handle twice.
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Called directly where the result of closing matters, otherwise by the destructor. Resetting h_
  // makes a second call harmless; the system may already have given the old value to another
  // object.
  bool close() {
    if (!valid()) return true;
    bool ok = CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// Empty data makes no system call and succeeds. After an error part of the data may already be
// written, so callers that created the file delete it.
Status WriteAll(HANDLE h, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // WriteFile takes a 32-bit length while size_t may have 64 bits, so a call gets at most 1 GiB:
    // 2.5 GiB go out as 1, 1 and 0.5 GiB.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr))
      return Status::IOError(ErrorText("Falha ao escrever", path, GetLastError()));
    // Moves on by what was really written, so a short write is continued from the right place.
    p += written;
    left -= written;
  }
  return Status::OK();
}

// Creates `path` (which must not exist), writes `contents` and flushes them
// to disk; the file is removed again when a step fails.
Status CreateWriteFlush(const std::string& path, std::string_view contents) {
  const std::wstring wpath = port::Widen(path);
  // Sharing mode 0 keeps others from opening the file while it is incomplete. The DACL is given at
  // creation, so there is no moment at which the file has wider access. CREATE_NEW fails if the
  // name is taken, and the return below then leaves that file alone.
  Handle h(CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, port::OwnerOnlyFileSecurity(), CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Status::IOError(ErrorText("Falha ao criar", path, GetLastError()));
  Status s = WriteAll(h.get(), contents, path);
  if (s.ok() && !FlushFileBuffers(h.get()))
    s = Status::IOError(ErrorText("Falha ao sincronizar", path, GetLastError()));
  // The close has to come before the deletion: a handle opened without sharing would make
  // DeleteFileW fail.
  if (!h.close() && s.ok()) s = Status::IOError(ErrorText("Falha ao fechar", path, GetLastError()));
  if (!s.ok()) DeleteFileW(wpath.c_str());
  return s;
}

// The process id separates running processes, the counter separates calls, and the random part
// helps when a process id is used again. Should a name still collide, CREATE_NEW fails instead of
// overwriting.
std::string UniqueSuffix() {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(GetCurrentProcessId()) + "." + std::to_string(counter.fetch_add(1)) + "." +
         std::to_string(rng() % 1000000000ULL);
}

// Takes over the handle; the Handle member closes it when the object goes away, so no destructor
// is written out.
class WinAppendFile final : public AppendFile {
 public:
  WinAppendFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  Status Append(std::string_view data) override { return WriteAll(h_.get(), data, path_); }
  Status Sync() override {
    if (!FlushFileBuffers(h_.get()))
      return Status::IOError(ErrorText("Falha ao sincronizar", path_, GetLastError()));
    return Status::OK();
  }

 private:
  Handle h_;
  const std::string path_;
};

int64_t FileTimeNs(LARGE_INTEGER t) { return int64_t(t.QuadPart) * 100; }

class WinEnv final : public Env {
 public:
  // Directories count as existing too, and any failure to read the attributes gives false.
  bool FileExists(const std::string& path) override {
    return GetFileAttributesW(port::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  Status ReadFile(const std::string& path, std::string* contents) override {
    contents->clear();
    // All three sharing modes are allowed, so reading does not stop another handle from writing.
    // Without FILE_SHARE_DELETE, replacing or deleting the file would fail while it is being read.
    Handle h(CreateFileW(port::Widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
      DWORD err = GetLastError();
      if (IsMissing(err)) return NotFoundError(path);
      return Status::IOError(ErrorText("Falha ao abrir", path, err));
    }
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      // The leading :: selects the system function, since the plain name would find this method.
      // Success with 0 bytes marks the end of the file.
      if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
        return Status::IOError(ErrorText("Falha ao ler", path, GetLastError()));
      if (n == 0) break;
      contents->append(buf, n);
    }
    return Status::OK();
  }

  Status WriteFileAtomic(const std::string& path, std::string_view contents,
                         const std::string& tmp_dir, int) override {
    const std::string dir = tmp_dir.empty() ? DirName(path) : tmp_dir;
    // The path goes through UTF-16 because std::filesystem would read a plain char string in a
    // code page and could alter names beyond ASCII.
    const std::string name =
        port::Narrow(std::filesystem::path(port::Widen(path)).filename().c_str());
    // For C:\d\a.json and no separate directory this gives a name like
    // C:\d\.a.json.tmp-4711.0.83920174.
    const std::string tmp = dir + "\\." + name + ".tmp-" + UniqueSuffix();
    Status s = CreateWriteFlush(tmp, contents);
    // CreateWriteFlush has already removed its own file on failure, so there is nothing to clean
    // up here.
    if (!s.ok()) return s;
    const std::wstring wtmp = port::Widen(tmp);
    // The contents are on disk before the name changes. MOVEFILE_COPY_ALLOWED is not given, so a
    // temporary directory on another volume makes the move fail instead of turning it into a copy
    // that is not atomic.
    if (!MoveFileExW(wtmp.c_str(), port::Widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      // The message is built before DeleteFileW, which could replace the last error code.
      s = Status::IOError(ErrorText("Falha ao substituir", path, GetLastError()));
      DeleteFileW(wtmp.c_str());
    }
    return s;
  }

  // No temporary file: the final name is created exclusively, so an existing file makes the call
  // fail and stays as it was.
  Status CreateNewFile(const std::string& path, std::string_view contents, int) override {
    return CreateWriteFlush(path, contents);
  }

  // Missing directories from the top down, each with the owner-only DACL.
  Status CreateDirs(const std::string& path) override {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    // Collects paths from the deepest upwards until one exists. With only C:\a present, C:\a\b\c
    // gives C:\a\b\c, then C:\a\b, and the loop below takes them in reverse so that each parent
    // exists first.
    for (std::filesystem::path p = std::filesystem::path(port::Widen(path)).lexically_normal();
         !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!CreateDirectoryW(it->c_str(), port::OwnerOnlyDirSecurity())) {
        const DWORD err = GetLastError();
        // A directory someone else made in the meantime is accepted and keeps its own permissions.
        // A file of that name gives the same code and is caught by the check after the loop.
        if (err != ERROR_ALREADY_EXISTS)
          return Status::IOError(
              ErrorText("Falha ao criar o diretório", port::Narrow(it->c_str()), err));
      }
    }
    if (!std::filesystem::is_directory(std::filesystem::path(port::Widen(path)), ec))
      return Status::IOError("Falha ao criar o diretório " + path + ": não é um diretório");
    return Status::OK();
  }

  Status RemoveFile(const std::string& path) override {
    if (!DeleteFileW(port::Widen(path).c_str())) {
      DWORD err = GetLastError();
      // A file that is already gone counts as removed, so the call can be repeated.
      if (!IsMissing(err)) return Status::IOError(ErrorText("Falha ao remover", path, err));
    }
    return Status::OK();
  }

  // Volume serial number and file index, size, last-write and change times.
  Status GetFileId(const std::string& path, FileId* id) override {
    *id = FileId();
    // Asking for no access rights is enough to query attributes, and FILE_FLAG_BACKUP_SEMANTICS is
    // what lets CreateFileW open a directory.
    Handle h(CreateFileW(port::Widen(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) {
      DWORD err = GetLastError();
      // Missing is an answer, not a failure: `exists` stays at its default and the status is OK.
      if (IsMissing(err)) return Status::OK();
      return Status::IOError(ErrorText("Falha ao consultar", path, err));
    }
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    // Two queries are needed because the first structure has the volume, index and size but not
    // the change time, which only FILE_BASIC_INFO supplies.
    if (!GetFileInformationByHandle(h.get(), &info) ||
        !GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic))
      return Status::IOError(ErrorText("Falha ao consultar", path, GetLastError()));
    id->exists = true;
    id->device = info.dwVolumeSerialNumber;
    // The high half is widened before shifting, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    id->file = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    id->size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    id->mtime_ns = FileTimeNs(basic.LastWriteTime);
    id->ctime_ns = FileTimeNs(basic.ChangeTime);
    return Status::OK();
  }

  // Opening with FILE_APPEND_DATA and without FILE_WRITE_DATA makes writes go to the end of the
  // file. OPEN_EXISTING reports a missing file instead of creating it.
  Status OpenAppendFile(const std::string& path, std::unique_ptr<AppendFile>* file) override {
    // Shared for writing too: SyncPaths opens the file again to flush it.
    HANDLE h = CreateFileW(port::Widen(path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (IsMissing(err)) return NotFoundError(path);
      return Status::IOError(ErrorText("Falha ao abrir", path, err));
    }
    *file = std::make_unique<WinAppendFile>(h, path);
    return Status::OK();
  }

  // Replaces by rename as WriteFileAtomic does, but without FlushFileBuffers or
  // MOVEFILE_WRITE_THROUGH, so success says nothing about the data being on disk yet.
  Status ReplaceFile(const std::string& path, std::string_view contents) override {
    const std::string name =
        port::Narrow(std::filesystem::path(port::Widen(path)).filename().c_str());
    const std::string tmp = DirName(path) + "\\." + name + ".tmp-" + UniqueSuffix();
    const std::wstring wtmp = port::Widen(tmp);
    Status s;
    {
      // The handle lives in its own block because it must be closed before the move: opened
      // without sharing, it would block renaming its own file.
      Handle h(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, port::OwnerOnlyFileSecurity(),
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      // Returns without deleting, because after a failed creation the name may belong to someone
      // else's file.
      if (!h.valid()) return Status::IOError(ErrorText("Falha ao criar", tmp, GetLastError()));
      s = WriteAll(h.get(), contents, tmp);
      if (!h.close() && s.ok())
        s = Status::IOError(ErrorText("Falha ao fechar", tmp, GetLastError()));
    }
    if (s.ok() && !MoveFileExW(wtmp.c_str(), port::Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING))
      s = Status::IOError(ErrorText("Falha ao substituir", path, GetLastError()));
    if (!s.ok()) DeleteFileW(wtmp.c_str());
    return s;
  }

  // No syncfs here: each file is flushed; NTFS keeps directory entries in
  // its own journal, so directories need nothing.
  Status SyncPaths(const std::vector<std::string>& paths) override {
    // Holds the first failure while the remaining paths are still processed, so one missing file
    // does not keep the others from being flushed.
    Status result;
    for (const auto& p : paths) {
      const std::wstring wp = port::Widen(p);
      DWORD attrs = GetFileAttributesW(wp.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        const std::string text = ErrorText("Falha ao consultar", p, err);
        if (result.ok()) result = IsMissing(err) ? Status::NotFound(text) : Status::IOError(text);
        continue;
      }
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) continue;
      // FlushFileBuffers needs a handle with write access. Sharing must include writing, or the
      // open would fail while a WinAppendFile holds the same file.
      Handle h(CreateFileW(wp.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if ((!h.valid() || !FlushFileBuffers(h.get())) && result.ok())
        result = Status::IOError(ErrorText("Falha ao sincronizar", p, GetLastError()));
    }
    return result;
  }
};

}  // namespace

// Created once on first use, even with several threads calling, and not deleted, so code running
// at process exit can still use it.
Env* Env::Default() {
  static Env* env = new WinEnv;
  return env;
}

}  // namespace korvana
