#include "core/nfe/service/certificado_temporario.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "toolkit/base64.h"

namespace korvana::service {

namespace {

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

CertificadoTemporario::CertificadoTemporario(std::string_view cert_base64) {
  // Decode first: a certificate that is not Base64 never reaches the disk.
  const std::string bytes = nfe::Base64Decode(cert_base64);

  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) {
    throw std::runtime_error("Diretório temporário indisponível para o certificado: " +
                             ec.message());
  }
  std::string tmpl = (dir / "korvana-cert-XXXXXX.pfx").string();
  // mkostemps creates the file with O_EXCL and mode 0600 under a new name.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error(
        ErrnoText("Falha ao criar o arquivo temporário do certificado", errno));
  }
  path_ = tmpl;
  ::fchmod(fd, 0600);  // never wider than the owner, whatever the umask did

  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path_.c_str());
    throw std::runtime_error(ErrnoText("Falha ao gravar o arquivo temporário do certificado", err));
  }
}

CertificadoTemporario::~CertificadoTemporario() { ::unlink(path_.c_str()); }

}  // namespace korvana::service
