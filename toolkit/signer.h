// The XML signer of NF-e documents and events, with the company's A1
// certificate (pkcs12.h).
//
// AssinaturaA1 signs NF-e documents with such a certificate: an enveloped XML
// signature (C14N 1.0, RSA-SHA1, SHA-1 digest, the signer's certificate in
// KeyInfo) over the root's child that carries an Id attribute (infNFe,
// infEvento or infInut), appended as the last child of the root. The file is
// read once, by the constructor; Assinar is const and keeps no state between
// calls, so one object may sign documents in many threads at once.
#ifndef NFE_TOOLKIT_SIGNER_H_
#define NFE_TOOLKIT_SIGNER_H_

#include <memory>
#include <string>
#include <string_view>

#include "toolkit/pkcs12.h"
#include "toolkit/xml.h"

namespace nfe {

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
  std::string EscreverAssinatura(std::string_view canonical, const std::string& id) const;
  Pkcs12 pkcs12_;
  std::unique_ptr<Key> key_;
};

}  // namespace nfe

#endif  // NFE_TOOLKIT_SIGNER_H_
