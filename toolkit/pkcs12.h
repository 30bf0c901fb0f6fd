// The company's A1 certificate.
//
// Pkcs12 holds what a PKCS#12 (.pfx) file carries: the certificate, its
// private key and any further certificates of the chain. Files with legacy
// encryption (RC2-40, 3DES), common among A1 certificates, are read too.
// A wrong password or a damaged file throws nfe::Error with a Portuguese
// message that never contains the password. Pkcs12 is immutable once loaded
// and cheap to copy (copies share the OpenSSL objects); it may be used from
// any number of threads at once. Pointers it hands out are borrowed: they live
// as long as any copy of the Pkcs12; callers that keep them longer take their
// own reference (X509_up_ref / EVP_PKEY_up_ref).
#ifndef NFE_TOOLKIT_PKCS12_H_
#define NFE_TOOLKIT_PKCS12_H_

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nfe {

class Pkcs12 {
 public:
  // Reads a .pfx file. Throws nfe::Error when it cannot be read, is not a
  // PKCS#12 file, the password is wrong, or it lacks a key or certificate.
  static Pkcs12 Load(const std::string& pfx_path, const std::string& password);
  // The same from the file's bytes.
  static Pkcs12 FromBytes(std::string_view der, const std::string& password);

  X509* certificado() const { return cert_.get(); }  // borrowed, never null
  EVP_PKEY* chave() const { return key_.get(); }     // borrowed, never null
  // Further certificates of the file (chain), borrowed; often empty.
  const std::vector<std::shared_ptr<X509>>& cadeia() const { return chain_; }

  // PEM forms, for code that wants text (e.g. TLS client set-up). The key is
  // an unencrypted PKCS#8 PEM: a secret to keep in memory only.
  std::string CertificadoPem() const;
  std::string ChavePem() const;
  // The certificate's subject common name (e.g. "EMPRESA LTDA:11111111000191").
  std::string Titular() const;

  // The certificate's validity (notBefore, notAfter), as instants.
  std::chrono::system_clock::time_point ValidoDesde() const;
  std::chrono::system_clock::time_point ValidoAte() const;
  // The CNPJ of an e-CNPJ certificate's holder: the otherName 2.16.76.1.3.3 of
  // its subjectAltName, else what follows the last ':' of the subject common
  // name ("NAME:CNPJ"). 14 characters, digits (or capital letters and digits:
  // the alphanumeric CNPJ); "" when the certificate carries none.
  std::string CnpjDoTitular() const;

 private:
  Pkcs12() = default;
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
  std::vector<std::shared_ptr<X509>> chain_;
};

}  // namespace nfe

#endif  // NFE_TOOLKIT_PKCS12_H_
