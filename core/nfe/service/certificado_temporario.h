// The company's A1 certificate on disk for the length of one service
// operation.
//
// A CertificadoTemporario decodes the certificate from Base64 and writes it
// to a new file in the system's temporary directory, created exclusively
// under a fresh unique name ending in ".pfx", readable and writable only by
// the current user from the first instant. The file is removed when the
// object is destroyed, whether the operation returns or throws; a failure
// while writing removes it before the constructor throws, and a decoding
// failure throws before any file exists.
//
// Ownership: the object owns its file; it neither copies nor moves, so the
// file's lifetime is exactly the scope that holds it. The path is valid while
// the object lives. Different objects may be used on different threads at
// once: each has its own file.
#ifndef KORVANA_CORE_NFE_SERVICE_CERTIFICADO_TEMPORARIO_H_
#define KORVANA_CORE_NFE_SERVICE_CERTIFICADO_TEMPORARIO_H_

#include <string>
#include <string_view>

namespace korvana::service {

class CertificadoTemporario {
 public:
  // Throws nfe::Error when `cert_base64` is not Base64, std::runtime_error
  // when the file cannot be created or written.
  explicit CertificadoTemporario(std::string_view cert_base64);
  ~CertificadoTemporario();

  CertificadoTemporario(const CertificadoTemporario&) = delete;
  CertificadoTemporario& operator=(const CertificadoTemporario&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_CERTIFICADO_TEMPORARIO_H_
