// Env: the file system as the agent sees it.
//
// Every file the agent keeps (pending results, the XML archive, the station
// key, the printer choice) goes through an Env so that tests can swap the real
// file system for an in-memory one. Env::Default() is the operating system's
// (POSIX or Windows), created on first use, process-wide, never deleted.
// NewMemEnv() gives a fresh in-memory Env owned by the caller.
//
// Errors: a missing file is NotFound where a method says so (ReadFile,
// OpenAppendFile, SyncPaths); every other failure is IOError, its text naming
// the path and the system's reason.
//
// Permissions: everything an Env creates is private to the user running the
// agent from its first instant. On POSIX systems files get kPrivateFileMode
// (0600) unless a method is given another mode, and directories
// kPrivateDirMode (0700), exactly, whatever the umask; existing files and
// directories keep theirs (a file replaced atomically takes the new file's).
// On Windows every file and directory is created with a protected DACL
// that grants the current user alone full access (port/owner_only_win.h).
//
// Thread-safety: every method may be called from any thread at the same time;
// an Env serializes nothing beyond what the file system itself does, so callers
// that read-modify-write a file hold their own lock.
#ifndef KORVANA_PORT_ENV_H_
#define KORVANA_PORT_ENV_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "port/status.h"

namespace korvana {

// What tells one version of a file from another without reading it: a
// rename over the file gives a new file number, a write in place a new size or
// modification time, any change of contents or attributes a new change time.
// On POSIX: device, inode, size, st_mtim, st_ctim. Plain value.
struct FileId {
  bool exists = false;
  uint64_t device = 0;
  uint64_t file = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  bool operator==(const FileId& o) const {
    if (exists != o.exists) return false;
    return !exists || (device == o.device && file == o.file && size == o.size &&
                       mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns);
  }
  bool operator!=(const FileId& o) const { return !(*this == o); }
};

// A file open for appending at its end, e.g. a journal. Owned by the caller;
// one thread at a time.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Writes `data` after what the file holds (the operating system's cache
  // only, until Sync()).
  virtual Status Append(std::string_view data) = 0;
  // Everything appended so far is on disk when this returns OK.
  virtual Status Sync() = 0;
};

inline constexpr int kPrivateFileMode = 0600;
inline constexpr int kPrivateDirMode = 0700;

class Env {
 public:
  virtual ~Env() = default;

  // The real file system. Never null, never deleted.
  static Env* Default();

  virtual bool FileExists(const std::string& path) = 0;

  // Reads the whole file. A missing file gives a NotFound status.
  virtual Status ReadFile(const std::string& path, std::string* contents) = 0;

  // Replaces `path` so that a reader, or the file after a crash or power cut
  // at any moment, holds either the old contents or the new ones, whole: the
  // bytes go to a new temporary file in `tmp_dir` (the target's own directory
  // when empty; it must be on the same file system), are flushed to disk, the
  // temporary file is renamed over `path` and the directory is flushed.
  // `mode` is the new file's permission bits on POSIX systems, applied when
  // the temporary file is created, so the file is never more open than that.
  virtual Status WriteFileAtomic(const std::string& path, std::string_view contents,
                                 const std::string& tmp_dir = "",
                                 int mode = kPrivateFileMode) = 0;

  // Creates a new file that must not exist yet (exclusive creation) with the
  // given permission bits from the first instant, and writes `contents`.
  virtual Status CreateNewFile(const std::string& path, std::string_view contents,
                               int mode) = 0;

  // Creates the directory and any missing parents (each kPrivateDirMode);
  // an existing one is fine and keeps its permissions.
  // On POSIX systems each directory it makes is flushed into its parent, so
  // a file written durably inside it survives a crash with its directory.
  virtual Status CreateDirs(const std::string& path) = 0;

  // The names (not paths) of the entries of directory `dir`, in no
  // particular order. A missing directory gives an empty list and OK.
  // The default lists the operating system's directory.
  virtual Status GetChildren(const std::string& dir, std::vector<std::string>* names);

  // Removes a file; a missing one is not an error.
  virtual Status RemoveFile(const std::string& path) = 0;

  // The file's identity now. A missing file is OK with id->exists false.
  virtual Status GetFileId(const std::string& path, FileId* id) = 0;

  // Opens an existing file for appending (a missing file gives a NotFound
  // status).
  virtual Status OpenAppendFile(const std::string& path, std::unique_ptr<AppendFile>* file) = 0;

  // Replaces `path` so that a reader always sees the old or the new contents
  // whole (temporary file in the same directory, then rename), without
  // flushing anything to disk: after a power cut the file may hold the old
  // contents, the new ones, or nothing whole. For files whose durability
  // another record (a journal) already provides.
  virtual Status ReplaceFile(const std::string& path, std::string_view contents) = 0;

  // Flushes files and directories (a directory: its entries) to disk, all of
  // them, in whatever way is cheapest for many (on Linux one syncfs per file
  // system). A missing path is an error; the others are flushed all the same.
  virtual Status SyncPaths(const std::vector<std::string>& paths) = 0;
};

// An Env kept in memory: files are a map from path to bytes, directories a
// set of paths. Owned by the caller; thread-safe.
std::unique_ptr<Env> NewMemEnv();

// The directory part of `path` (UTF-8 on every system), "." when it has
// none: "logs/p.json" gives "logs", "p.json" gives ".".
std::string DirName(const std::string& path);

// The NotFound status every Env gives for a missing file: its text names the
// path ("Arquivo não encontrado: PATH").
Status NotFoundError(const std::string& path);

}  // namespace korvana

#endif  // KORVANA_PORT_ENV_H_
