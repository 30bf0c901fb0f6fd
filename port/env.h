// Env: the file system as the agent sees it.
//
// Every file the agent keeps (pending results, the XML archive, the station
// key, the printer choice) goes through an Env so that tests can swap the real
// file system for an in-memory one. Env::Default() is the operating system's
// (POSIX or Windows), created on first use, process-wide, never deleted.
// NewMemEnv() gives a fresh in-memory Env owned by the caller.
//
// Thread-safety: every method may be called from any thread at the same time;
// an Env serializes nothing beyond what the file system itself does, so callers
// that read-modify-write a file hold their own lock.
#ifndef KORVANA_PORT_ENV_H_
#define KORVANA_PORT_ENV_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "port/status.h"

namespace korvana {

class Env {
 public:
  virtual ~Env() = default;

  // The real file system. Never null, never deleted.
  static Env* Default();

  virtual bool FileExists(const std::string& path) = 0;

  // Reads the whole file. A missing file is an error for which IsNotFound() is true.
  virtual Status ReadFile(const std::string& path, std::string* contents) = 0;

  // Replaces `path` so that a reader, or the file after a crash or power cut
  // at any moment, holds either the old contents or the new ones, whole: the
  // bytes go to a new temporary file in `tmp_dir` (the target's own directory
  // when empty; it must be on the same file system), are flushed to disk, the
  // temporary file is renamed over `path` and the directory is flushed.
  // `mode` is the new file's permission bits on POSIX systems, applied when
  // the temporary file is created, so the file is never more open than that.
  virtual Status WriteFileAtomic(const std::string& path, std::string_view contents,
                                 const std::string& tmp_dir = "", int mode = 0644) = 0;

  // Creates a new file that must not exist yet (exclusive creation) with the
  // given permission bits from the first instant, and writes `contents`.
  virtual Status CreateNewFile(const std::string& path, std::string_view contents,
                               int mode) = 0;

  // Creates the directory and any missing parents; an existing one is fine.
  // On POSIX systems each directory it makes is flushed into its parent, so
  // a file written durably inside it survives a crash with its directory.
  virtual Status CreateDirs(const std::string& path) = 0;

  // The names (not paths) of the entries of directory `dir`, in no
  // particular order. A missing directory gives an empty list and OK.
  // The default lists the operating system's directory.
  virtual Status GetChildren(const std::string& dir, std::vector<std::string>* names);

  // Removes a file; a missing one is not an error.
  virtual Status RemoveFile(const std::string& path) = 0;
};

// An Env kept in memory: files are a map from path to bytes, directories a
// set of paths. Owned by the caller; thread-safe.
std::unique_ptr<Env> NewMemEnv();

// The error ReadFile gives for a missing file, and the test for it.
Status NotFoundError(const std::string& path);
bool IsNotFound(const Status& s);

}  // namespace korvana

#endif  // KORVANA_PORT_ENV_H_
