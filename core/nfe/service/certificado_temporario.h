// The company's A1 certificate for the length of one service operation.
//
// A CertificadoTemporario decodes the certificate from Base64 into memory and
// wipes those bytes when it is destroyed, whether the operation returns or
// throws. Nothing is written to disk: the signer and the SEFAZ client read
// the PKCS#12 bytes directly (nfe::Pkcs12::FromBytes), so no certificate file
// exists at any moment. A decoding failure throws before anything is kept.
//
// Ownership: the object owns its bytes; it neither copies nor moves, so their
// lifetime is exactly the scope that holds it. Different objects may be used
// on different threads at once.
#ifndef KORVANA_CORE_NFE_SERVICE_CERTIFICADO_TEMPORARIO_H_
#define KORVANA_CORE_NFE_SERVICE_CERTIFICADO_TEMPORARIO_H_

#include <string>
#include <string_view>

namespace korvana::service {

class CertificadoTemporario {
 public:
  // Throws nfe::Error when `cert_base64` is not Base64.
  explicit CertificadoTemporario(std::string_view cert_base64);
  ~CertificadoTemporario();

  CertificadoTemporario(const CertificadoTemporario&) = delete;
  CertificadoTemporario& operator=(const CertificadoTemporario&) = delete;

  // The PKCS#12 file's bytes.
  const std::string& der() const { return der_; }

 private:
  std::string der_;
};

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_CERTIFICADO_TEMPORARIO_H_
