/*
 * Implements the download file with POSIX calls. The descriptor from create() serves append(),
 * read_all() and commit_as() and stays open until the destructor closes it. committed_ decides
 * what the destructor does with the temporary name: it is removed unless the rename succeeded.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/update_mgr/download_file.h"
#include "port/fd_posix.h"

namespace korvana::update {
namespace {

Status failure(const char* what, const std::string& path, int err) {
  return Status::IOError(std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

StatusOr<std::unique_ptr<DownloadFile>> DownloadFile::create(const std::string& dir) {
  std::string templ = (dir.empty() ? std::string() : dir + "/") + "Korvana.download.XXXXXX";
  // mkostemp replaces the six X in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  // mkostemp creates the file with O_EXCL and mode 0600 under a unique name.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return failure("Falha ao criar o arquivo temporário em", dir.empty() ? "." : dir, errno);
  return std::unique_ptr<DownloadFile>(new DownloadFile(fd, dir, std::string(name.data())));
}

void DownloadFile::remove_stale(const std::string& dir) {
  static const std::string prefix = "Korvana.download.";
  // With ec, a directory that cannot be opened yields an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
    std::string name = e.path().filename().string();
    // Prefix and exact length must both match, 17 + 6 = 23 characters, so
    // "Korvana.download.old-copy" stays.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
      ::unlink(e.path().c_str());
    }
  }
}

DownloadFile::DownloadFile(intptr_t fd, std::string dir, std::string path)
    : fd_(fd), dir_(std::move(dir)), path_(std::move(path)) {}

DownloadFile::~DownloadFile() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  // After a commit the old name is free for others, so it must not be unlinked.
  if (!committed_) ::unlink(path_.c_str());
}

Status DownloadFile::append(std::string_view bytes) {
  const int err = port::WriteAll(static_cast<int>(fd_), bytes);
  return err == 0 ? Status::OK() : failure("Falha ao gravar", path_, err);
}

Status DownloadFile::read_all(size_t piece, const std::function<void(std::string_view)>& sink) {
  std::vector<char> buf(piece);
  off_t offset = 0;
  for (;;) {
    // pread leaves the file position alone, so append() can continue at the end after a read.
    ssize_t n = ::pread(static_cast<int>(fd_), buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("Falha ao ler", path_, errno);
    }
    if (n == 0) return Status::OK();
    sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    offset += n;
  }
}

Status DownloadFile::commit_as(const std::string& target, int mode) {
  // Mode and flush come before the rename, so the target name never shows a file with temporary
  // permissions or unflushed data.
  if (::fchmod(static_cast<int>(fd_), static_cast<mode_t>(mode)) != 0)
    return failure("Falha ao ajustar as permissões de", path_, errno);
  if (::fsync(static_cast<int>(fd_)) != 0) return failure("Falha ao sincronizar", path_, errno);
  if (::rename(path_.c_str(), target.c_str()) != 0)
    return failure("Falha ao renomear para", target, errno);
  committed_ = true;
  (void)port::SyncDir(dir_.empty() ? "." : dir_);  // the rename is done either way
  return Status::OK();
}

}  // namespace korvana::update
