// The POSIX Env: files with open/write/fsync/rename, directories with mkdir.
// Files are created 0600 (or the mode asked for) and directories 0700,
// exactly, whatever the process's umask.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "port/env.h"
#include "port/fd_posix.h"

namespace korvana {
namespace {

// The error number is a parameter because close() or unlink() may overwrite errno, so callers that
// clean up first save it and pass the saved value.
std::string ErrnoText(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// port::WriteAll hands back an error number, with 0 for success, so errno is not consulted here.
// `path` serves the message only; WriteFileAtomic and ReplaceFile pass the temporary name.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  const int err = port::WriteAll(fd, data);
  if (err != 0) return Status::IOError(ErrnoText("Falha ao escrever", path, err));
  return Status::OK();
}

std::string TempNameFor(const std::string& dir, const std::string& path);

// Creates `path`, which must not exist, with exactly the permission bits
// `mode` whatever the umask: open() gives the umask's narrowing of `mode`
// (never more), fchmod() then sets `mode` itself while the file is still
// empty. Returns the descriptor, or -1 with errno set (the file removed).
int CreateExclusive(const std::string& path, int mode) {
  // O_EXCL makes an existing name, even a dangling symbolic link, fail with EEXIST instead of
  // being opened and overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    // Callers build their message from errno, which close() and unlink() may change, so it is
    // saved here and restored after the cleanup.
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = err;
    return -1;
  }
  return fd;
}

// Owns the descriptor from construction on and closes it in the destructor, where no result can be
// reported. A caller that must know its data reached the disk calls Sync() before letting go of
// the object.
class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixAppendFile() override { ::close(fd_); }
  Status Append(std::string_view data) override { return WriteAll(fd_, data, path_); }
  Status Sync() override {
    // fdatasync also flushes the size an append changed.
    if (::fdatasync(fd_) != 0) return Status::IOError(ErrnoText("Falha ao sincronizar", path_, errno));
    return Status::OK();
  }

 private:
  const int fd_;
  const std::string path_;
};

// The process id separates running processes and the counter separates calls within one. The
// random part, at most nine digits, covers a process id used again while an old temporary file is
// still there. A result looks like "4711.0.83920174". The counter is atomic and the generator is
// per thread, so no lock is needed.
std::string UniqueSuffix() {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + "." +
         std::to_string(rng() % 1000000000ULL);
}

class PosixEnv final : public Env {
 public:
  bool FileExists(const std::string& path) override { return ::access(path.c_str(), F_OK) == 0; }

  // `contents` is emptied before the open, so a missing file leaves it empty. A read error partway
  // leaves the bytes read so far, so use it only when the status is OK.
  Status ReadFile(const std::string& path, std::string* contents) override {
    contents->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return NotFoundError(path);
      return Status::IOError(ErrnoText("Falha ao abrir", path, errno));
    }
    char buf[65536];
    for (;;) {
      // The size is not asked for beforehand; reading goes on until read() returns 0. A file of
      // 100000 bytes typically arrives as 65536, then 34464, then 0.
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal that arrives before any byte was transferred gives EINTR; nothing was consumed,
        // so the read is simply repeated.
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return Status::IOError(ErrnoText("Falha ao ler", path, err));
      }
      if (n == 0) break;
      contents->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return Status::OK();
  }

  // The order carries the guarantee: the data is flushed under a temporary name before rename()
  // puts it at `path`. Renaming first could leave `path` naming an incomplete file after a crash.
  // Concurrent readers see the old contents or the new, not a mixture.
  Status WriteFileAtomic(const std::string& path, std::string_view contents,
                         const std::string& tmp_dir, int mode) override {
    const std::string target_dir = DirName(path);
    // `tmp_dir` must be on the same file system as `path`, because rename() fails with EXDEV
    // across file systems.
    const std::string dir = tmp_dir.empty() ? target_dir : tmp_dir;
    const std::string tmp = TempNameFor(dir, path);
    int fd = CreateExclusive(tmp, mode);
    if (fd < 0) return Status::IOError(ErrnoText("Falha ao criar", tmp, errno));
    // `s` keeps the first failure: each later step runs only while it is OK, except close(), which
    // must release the descriptor in any case.
    Status s = WriteAll(fd, contents, tmp);
    if (s.ok() && ::fsync(fd) != 0) s = Status::IOError(ErrnoText("Falha ao sincronizar", tmp, errno));
    if (::close(fd) != 0 && s.ok()) s = Status::IOError(ErrnoText("Falha ao fechar", tmp, errno));
    if (s.ok() && ::rename(tmp.c_str(), path.c_str()) != 0)
      s = Status::IOError(ErrnoText("Falha ao substituir", path, errno));
    // Only failures up to and including the rename get here, so the temporary name is still this
    // call's own to remove.
    if (!s.ok()) {
      ::unlink(tmp.c_str());
      return s;
    }
    // The rename is a change to the directory, which needs its own flush to survive a crash. If
    // this fails, the new contents are already in place although an error is returned.
    s = port::SyncDir(target_dir);
    // A separate temporary directory lost an entry through the rename, so it is flushed as well.
    if (s.ok() && dir != target_dir) s = port::SyncDir(dir);
    return s;
  }

  // Writes straight to the final name, so a concurrent reader may see the file before it is
  // complete. Of several callers racing for one name, O_EXCL lets a single one succeed.
  Status CreateNewFile(const std::string& path, std::string_view contents, int mode) override {
    int fd = CreateExclusive(path, mode);
    if (fd < 0) return Status::IOError(ErrnoText("Falha ao criar", path, errno));
    Status s = WriteAll(fd, contents, path);
    if (s.ok() && ::fsync(fd) != 0) s = Status::IOError(ErrnoText("Falha ao sincronizar", path, errno));
    if (::close(fd) != 0 && s.ok()) s = Status::IOError(ErrnoText("Falha ao fechar", path, errno));
    // An existing file made CreateExclusive fail above, so this removes only what this call
    // created, and a retry does not trip over it.
    if (!s.ok()) ::unlink(path.c_str());
    return s;
  }

  Status CreateDirs(const std::string& path) override {
    // Missing directories are made from the top down, each one flushed into
    // its parent right away.
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    // Walks up to the nearest existing ancestor. For /a/b/c with only /a present, `missing`
    // becomes /a/b/c, /a/b. With an error code passed, exists() does not throw; a path it cannot
    // examine counts as missing, and mkdir() then reports the reason.
    for (std::filesystem::path p = std::filesystem::path(path).lexically_normal();
         !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      // The root is its own parent, so without this test the walk would not end if even the root
      // seemed missing.
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), kPrivateDirMode) == 0) {
        // An unusual umask may have taken the owner's own bits; the new
        // directory is still empty and was never more open than this.
        if (::chmod(it->c_str(), kPrivateDirMode) != 0)
          return Status::IOError(ErrnoText("Falha ao proteger o diretório", it->string(), errno));
      } else if (errno != EEXIST) {  // one made meanwhile by someone else keeps its mode
        return Status::IOError(ErrnoText("Falha ao criar o diretório", it->string(), errno));
      }
      // Runs for EEXIST too, since whoever made the directory meanwhile may not have flushed its
      // entry yet.
      Status s = port::SyncDir(DirName(it->string()));
      if (!s.ok()) return s;
    }
    // A regular file at `path` also counts as existing, and mkdir() reports EEXIST for one, so the
    // kind is checked at the end.
    if (!std::filesystem::is_directory(path, ec))
      return Status::IOError("Falha ao criar o diretório " + path + ": não é um diretório");
    return Status::OK();
  }

  Status RemoveFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Status::IOError(ErrnoText("Falha ao remover", path, errno));
    return Status::OK();
  }

  // A missing file is not an error: the status is OK and `id` stays at its defaults, so callers
  // look at `exists`.
  Status GetFileId(const std::string& path, FileId* id) override {
    *id = FileId();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Status::OK();
      return Status::IOError(ErrnoText("Falha ao consultar", path, errno));
    }
    id->exists = true;
    id->device = static_cast<uint64_t>(st.st_dev);
    id->file = static_cast<uint64_t>(st.st_ino);
    id->size = static_cast<uint64_t>(st.st_size);
    // Widened to 64 bits before multiplying, so a narrower time_t cannot overflow: 2 s and 5 ns
    // give 2000000005.
    id->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id->ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return Status::OK();
  }

  Status OpenAppendFile(const std::string& path, std::unique_ptr<AppendFile>* file) override {
    // Without O_CREAT a missing file is reported, not created. O_APPEND makes each write go to the
    // current end of the file, even if another descriptor extended it.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return NotFoundError(path);
      return Status::IOError(ErrnoText("Falha ao abrir", path, errno));
    }
    *file = std::make_unique<PosixAppendFile>(fd, path);
    return Status::OK();
  }

  // Like WriteFileAtomic in replacing by rename, but without any flush: readers still see old or
  // new contents whole, while surviving a crash takes a later flush such as SyncPaths.
  Status ReplaceFile(const std::string& path, std::string_view contents) override {
    const std::string tmp = TempNameFor(DirName(path), path);
    int fd = CreateExclusive(tmp, kPrivateFileMode);
    if (fd < 0) return Status::IOError(ErrnoText("Falha ao criar", tmp, errno));
    Status s = WriteAll(fd, contents, tmp);
    if (::close(fd) != 0 && s.ok()) s = Status::IOError(ErrnoText("Falha ao fechar", tmp, errno));
    if (s.ok() && ::rename(tmp.c_str(), path.c_str()) != 0)
      s = Status::IOError(ErrnoText("Falha ao substituir", path, errno));
    if (!s.ok()) ::unlink(tmp.c_str());
    return s;
  }

  // A path that fails does not stop the others; the first error is the one returned.
  Status SyncPaths(const std::vector<std::string>& paths) override {
    // One path of each file system is enough for syncfs.
    std::map<dev_t, std::string> one_per_device;
    Status result;
    for (const auto& p : paths) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) {
        const int err = errno;
        const std::string text = ErrnoText("Falha ao consultar", p, err);
        if (result.ok()) result = err == ENOENT ? Status::NotFound(text) : Status::IOError(text);
        continue;
      }
      // emplace() keeps the first path seen for a device, so three paths on two file systems lead
      // to two syncfs() calls.
      one_per_device.emplace(st.st_dev, p);
    }
    for (const auto& [dev, p] : one_per_device) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      int rc = fd < 0 ? -1 : ::syncfs(fd);
      // Saved before close() can change it; it is used only when the open or the syncfs() failed.
      int err = errno;
      if (fd >= 0) ::close(fd);
      if (rc != 0 && result.ok()) result = Status::IOError(ErrnoText("Falha ao sincronizar", p, err));
    }
    return result;
  }
};

// For directory /d and path /x/a.json the result is like /d/.a.json.tmp-4711.0.83920174. Only the
// file name is taken from `path`, so the file lands in `dir`.
std::string TempNameFor(const std::string& dir, const std::string& path) {
  return dir + "/." + std::filesystem::path(path).filename().string() + ".tmp-" + UniqueSuffix();
}

}  // namespace

// Initialization of a local static is thread-safe. The object is not deleted, so it stays usable
// while other static objects are destroyed at exit.
Env* Env::Default() {
  static Env* env = new PosixEnv;
  return env;
}

}  // namespace korvana
