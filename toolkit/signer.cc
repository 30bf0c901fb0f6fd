#include "toolkit/signer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <optional>

#include "toolkit/base64.h"
#include "toolkit/digest.h"
#include "toolkit/error.h"
#include "toolkit/xml_canonico.h"

namespace nfe {
namespace {

std::string CertDerBase64(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) throw Error("Falha ao codificar o certificado digital");
  std::string b64 =
      Base64Encode(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return b64;
}

constexpr char kC14n[] = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";

std::string Sha1Base64(std::string_view data) {
  try {
    return Base64Encode(Sha1(data));
  } catch (const Error& e) {
    throw Error(std::string("Falha na assinatura: ") + e.what());
  }
}

std::string RsaSha1Base64(std::string_view data, EVP_PKEY* key) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha1(), nullptr, key) != 1) {
    ERR_clear_error();
    throw Error("Falha na assinatura: a chave do certificado não assina RSA-SHA1");
  }
  unsigned char sig[1024];  // up to RSA-8192
  size_t len = sizeof sig;
  if (EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    ERR_clear_error();
    throw Error("Falha na assinatura: falha na assinatura RSA");
  }
  return Base64Encode(std::string_view(reinterpret_cast<char*>(sig), len));
}

// The start tag of the element that begins at `at` ("<name ...>"): its name
// and the offset just past its ">"; nullopt when `at` holds no start tag.
struct StartTag {
  std::string_view name;
  size_t end;
};
std::optional<StartTag> StartTagAt(std::string_view xml, size_t at) {
  if (at >= xml.size() || xml[at] != '<') return std::nullopt;
  size_t name_end = xml.find_first_of(" \t\r\n/>", at + 1);
  size_t end = xml.find('>', at);
  if (name_end == std::string_view::npos || end == std::string_view::npos ||
      name_end == at + 1 || xml[at + 1] == '/' || xml[at + 1] == '?' || xml[at + 1] == '!') {
    return std::nullopt;
  }
  return StartTag{xml.substr(at + 1, name_end - at - 1), end + 1};
}

}  // namespace

struct AssinaturaA1::Key {
  std::string cert_b64;  // the signer's certificate, DER in Base64, for KeyInfo
};

AssinaturaA1::AssinaturaA1(const std::string& pfx_path, const std::string& password)
    : AssinaturaA1(Pkcs12::Load(pfx_path, password)) {}

AssinaturaA1::AssinaturaA1(Pkcs12 certificado) : pkcs12_(std::move(certificado)) {
  // A Pkcs12 exists only once the crypto providers are loaded.
  InitXml();
  key_ = std::make_unique<Key>();
  key_->cert_b64 = CertDerBase64(pkcs12_.certificado());
}

AssinaturaA1::~AssinaturaA1() = default;
AssinaturaA1::AssinaturaA1(AssinaturaA1&&) noexcept = default;
AssinaturaA1& AssinaturaA1::operator=(AssinaturaA1&&) noexcept = default;

std::string AssinaturaA1::EscreverAssinatura(std::string_view canonical, const std::string& id) const {
  // SignedInfo as the signature covers it: in canonical form, declaring the
  // namespace it inherits from Signature. In the document it inherits it.
  std::string body;
  EscritorCanonico w(body);
  w.Open("CanonicalizationMethod", {{"Algorithm", kC14n}});
  w.Close();
  w.Open("SignatureMethod", {{"Algorithm", "http://www.w3.org/2000/09/xmldsig#rsa-sha1"}});
  w.Close();
  w.Open("Reference", {{"URI", "#" + id}});
  w.Open("Transforms");
  w.Open("Transform", {{"Algorithm", "http://www.w3.org/2000/09/xmldsig#enveloped-signature"}});
  w.Close();
  w.Open("Transform", {{"Algorithm", kC14n}});
  w.Close();
  w.Close();
  w.Open("DigestMethod", {{"Algorithm", "http://www.w3.org/2000/09/xmldsig#sha1"}});
  w.Close();
  // The enveloped-signature transform removes nothing from the element: the
  // Signature is its sibling.
  w.Tx("DigestValue", Sha1Base64(canonical));
  w.Close();
  const std::string signed_info =
      std::string("<SignedInfo xmlns=\"") + kDsigNs + "\">" + body + "</SignedInfo>";

  std::string out;
  out.reserve(body.size() + key_->cert_b64.size() + 512);
  EscritorCanonico sig(out);
  sig.Open("Signature", {}, kDsigNs);
  sig.Open("SignedInfo");
  sig.Raw(body);
  sig.Close();
  sig.Tx("SignatureValue", RsaSha1Base64(signed_info, pkcs12_.chave()));
  // KeyInfo is not covered by the signature.
  sig.Open("KeyInfo");
  sig.Open("X509Data");
  sig.Tx("X509Certificate", key_->cert_b64);
  sig.Close();
  sig.Close();
  sig.Close();
  return out;
}

std::string AssinaturaA1::AssinarTexto(std::string xml) const {
  auto root = StartTagAt(xml, 0);
  if (!root) throw Error("Falha na assinatura: documento vazio");
  auto target = StartTagAt(xml, root->end);
  const std::string root_close = "</" + std::string(root->name) + ">";
  if (xml.size() < root_close.size() ||
      xml.compare(xml.size() - root_close.size(), root_close.size(), root_close) != 0) {
    throw Error("Falha na assinatura: documento incompleto");
  }
  const size_t root_end = xml.size() - root_close.size();
  const std::string_view text(xml);
  const std::string_view tag =
      target ? text.substr(root->end, target->end - root->end) : std::string_view();
  const size_t id_at = tag.find(" Id=\"");
  if (!target || id_at == std::string_view::npos) {
    throw Error("Falha na assinatura: o elemento " + std::string(root->name) +
                " não contém elemento com atributo Id (infNFe, infEvento ou infInut)");
  }
  const size_t id_end = tag.find('"', id_at + 5);
  const std::string id(tag.substr(id_at + 5, id_end - id_at - 5));
  if (id.empty()) {
    throw Error("Falha na assinatura: atributo Id vazio em " + std::string(target->name));
  }
  // Written in canonical form, the element declares the namespace in scope.
  if (tag.rfind("<" + std::string(target->name) + " xmlns=\"", 0) != 0) {
    throw Error("Falha na assinatura: " + std::string(target->name) +
                " não está na forma canônica");
  }
  const std::string close = "</" + std::string(target->name) + ">";
  // The element holds no element of its own name: its end tag is the last
  // one before the root's (searched from the end, past the short rest).
  const size_t close_at = text.substr(0, root_end).rfind(close);
  if (close_at == std::string_view::npos || close_at < target->end) {
    throw Error("Falha na assinatura: elemento " + std::string(target->name) + " incompleto");
  }
  const size_t target_end = close_at + close.size();
  if (text.substr(target_end, root_end - target_end).find("<Signature") != std::string_view::npos) {
    throw Error("Falha na assinatura: o documento já está assinado");
  }
  const std::string signature = EscreverAssinatura(text.substr(root->end, target_end - root->end), id);
  xml.insert(root_end, signature);
  return xml;
}

XmlDoc AssinaturaA1::Assinar(XmlDoc doc) const {
  xmlNodePtr root = doc.root();
  if (root == nullptr) throw Error("Falha na assinatura: documento vazio");
  xmlNodePtr target = nullptr;
  xmlAttrPtr id_attr = nullptr;
  if (FindChild(root, "Signature", kDsigNs) != nullptr) {
    throw Error("Falha na assinatura: o documento já está assinado");
  }
  for (xmlNodePtr c = root->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (xmlAttrPtr a = xmlHasProp(c, BAD_CAST "Id"); a != nullptr && a->ns == nullptr) {
      target = c;
      id_attr = a;
      break;
    }
  }
  if (target == nullptr) {
    throw Error("Falha na assinatura: o elemento " + std::string(LocalName(root)) +
                " não contém elemento com atributo Id (infNFe, infEvento ou infInut)");
  }
  std::string id = Attribute(target, "Id").value_or("");
  if (id.empty())
    throw Error("Falha na assinatura: atributo Id vazio em " + std::string(LocalName(target)));

  // The Id attribute is no DTD ID: register it so that "#Id" resolves.
  if (xmlGetID(doc.get(), BAD_CAST id.c_str()) == nullptr) {
    if (xmlAddID(nullptr, doc.get(), BAD_CAST id.c_str(), id_attr) == nullptr) {
      throw Error("Falha na assinatura: não foi possível registrar o Id " + id);
    }
  }

  // The Signature is written as text and joined to the tree.
  XmlDoc sig = ParseXml(EscreverAssinatura(CanonicalXml(target), id));
  xmlNodePtr copy = xmlDocCopyNode(sig.root(), doc.get(), 1);
  if (copy == nullptr || xmlAddChild(root, copy) == nullptr) {
    xmlFreeNode(copy);
    throw Error("Falha ao montar a assinatura: memória insuficiente");
  }
  return doc;
}

}  // namespace nfe
