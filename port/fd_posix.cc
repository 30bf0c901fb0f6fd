/*
 * Reports system call failures to the caller, as a bare errno from the write loop and as a Status
 * text from the directory flush.
 */
#include "port/fd_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace korvana::port {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return Status::IOError("Falha ao abrir o diretório " + dir + ": " + std::strerror(errno));
  int rc = ::fsync(fd);
  // close() can overwrite errno, so the reason of a failed fsync is kept first.
  int err = errno;
  ::close(fd);
  if (rc != 0)
    return Status::IOError("Falha ao sincronizar o diretório " + dir + ": " + std::strerror(err));
  return Status::OK();
}

}  // namespace korvana::port
