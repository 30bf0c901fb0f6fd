// DownloadFile: a new file in a given directory that receives a download and
// only becomes visible under its final name once the caller says so.
//
// create() makes the file exclusively (O_EXCL, CREATE_NEW) under a fresh unique name
// "Korvana.download.XXXXXX" with mode 0600, so it never clashes with another
// file or with an earlier stray download. append() writes straight to the
// file descriptor: nothing is kept in memory. commit_as() sets the final mode,
// flushes the data to disk, renames the file over the target (replacing an
// existing one) and flushes the directory. Until commit_as() succeeds the
// destructor removes the temporary file, so a failed or abandoned download
// leaves nothing behind.
//
// On Windows the mode has no meaning (the file inherits the directory's ACL)
// and the file is closed before it is renamed.
//
// Ownership: the object owns the descriptor and the temporary name. Not
// thread-safe; one thread uses an object at a time.
#ifndef KORVANA_CORE_UPDATE_MGR_DOWNLOAD_FILE_H_
#define KORVANA_CORE_UPDATE_MGR_DOWNLOAD_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "port/status.h"
#include "port/status_or.h"

namespace korvana::update {

class DownloadFile {
 public:
  // A new empty file in `dir` ("" = the working directory), or why it
  // cannot be created (IOError).
  static StatusOr<std::unique_ptr<DownloadFile>> create(const std::string& dir);

  // Removes downloads left in `dir` by an earlier process that ended in the
  // middle of one (files named like those create() makes).
  static void remove_stale(const std::string& dir);

  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Appends the bytes; IOError when the write fails (disk full, I/O error).
  Status append(std::string_view bytes);

  // Reads the file from its start in pieces of at most `piece` bytes, handing
  // each to `sink`. IOError when a read fails.
  Status read_all(size_t piece, const std::function<void(std::string_view)>& sink);

  // Puts the complete file in place as `target` with permission bits `mode`.
  // IOError saying which step failed; the temporary file is then still
  // removed by the destructor.
  Status commit_as(const std::string& target, int mode);

  const std::string& path() const { return path_; }

 private:
  DownloadFile(intptr_t fd, std::string dir, std::string path);

  intptr_t fd_;  // a file descriptor (POSIX) or a HANDLE (Windows)
  std::string dir_;
  std::string path_;
  bool committed_ = false;
};

}  // namespace korvana::update

#endif  // KORVANA_CORE_UPDATE_MGR_DOWNLOAD_FILE_H_
