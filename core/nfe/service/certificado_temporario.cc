/*
 * Decodes the certificate on construction and wipes it on destruction with OPENSSL_cleanse, since
 * a plain memset could be optimised away.
 */
#include "core/nfe/service/certificado_temporario.h"

#include <openssl/crypto.h>

#include "toolkit/base64.h"

namespace korvana::service {

CertificadoTemporario::CertificadoTemporario(std::string_view cert_base64)
    : der_(nfe::Base64Decode(cert_base64)) {}

CertificadoTemporario::~CertificadoTemporario() {
  if (!der_.empty()) OPENSSL_cleanse(der_.data(), der_.size());
}

}  // namespace korvana::service
