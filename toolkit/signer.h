// The company's A1 certificate and the XML signer that uses it.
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
//
// AssinaturaA1 signs NF-e documents with such a certificate: an enveloped XML
// signature (C14N 1.0, RSA-SHA1, SHA-1 digest, the signer's certificate in
// KeyInfo) over the root's child that carries an Id attribute (infNFe,
// infEvento or infInut), appended as the last child of the root. The file is
// read once, by the constructor; Assinar is const and keeps no state between
// calls, so one object may sign documents in many threads at once.
#ifndef NFE_TOOLKIT_SIGNER_H_
#define NFE_TOOLKIT_SIGNER_H_

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/xml.h"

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

 private:
  Pkcs12() = default;
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
  std::vector<std::shared_ptr<X509>> chain_;
};

class AssinaturaA1 {
 public:
  // Loads the certificate once (see Pkcs12::Load for the failures).
  AssinaturaA1(const std::string& pfx_path, const std::string& password);
  explicit AssinaturaA1(Pkcs12 certificado);
  ~AssinaturaA1();
  AssinaturaA1(AssinaturaA1&&) noexcept;
  AssinaturaA1& operator=(AssinaturaA1&&) noexcept;
  AssinaturaA1(const AssinaturaA1&) = delete;
  AssinaturaA1& operator=(const AssinaturaA1&) = delete;

  // Signs `doc` in place and gives it back: registers the Id attribute of the
  // root's first child element that has one, and appends the Signature as the
  // root's last child. Throws nfe::Error when the document has no such child,
  // is already signed, or signing fails.
  XmlDoc Assinar(XmlDoc doc) const;

  // The same for a document given as text, without building a tree: the
  // element signed is the root's first child, which must carry an Id and be
  // written in canonical form as it stands in the text (the form a "#Id"
  // reference selects: it declares its namespace; see
  // SerializacaoNFe::SerializarNotaTexto). Its bytes are digested as they
  // are, and the Signature is inserted before the root's end tag. Throws
  // nfe::Error when the text has no such child, is already signed or
  // signing fails.
  std::string AssinarTexto(std::string xml) const;

  const Pkcs12& certificado() const { return pkcs12_; }

 private:
  struct Key;  // what every signature reuses (the certificate for KeyInfo)
  // The Signature element, as text, for the element `id` whose canonical
  // form is `canonical`.
  std::string _assinatura(std::string_view canonical, const std::string& id) const;
  Pkcs12 pkcs12_;
  std::unique_ptr<Key> key_;
};

}  // namespace nfe

#endif  // NFE_TOOLKIT_SIGNER_H_
