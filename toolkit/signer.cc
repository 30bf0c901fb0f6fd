#include "toolkit/signer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "toolkit/base64.h"
#include "toolkit/error.h"
#include "toolkit/xml_canonico.h"

namespace nfe {

// The loaded providers, kept reachable for the life of the process.
OSSL_PROVIDER* g_default_provider = nullptr;
OSSL_PROVIDER* g_legacy_provider = nullptr;

namespace {

constexpr size_t kMaxPfxSize = 1 << 20;  // real A1 files are a few kilobytes

// ---- Process-wide initialisation -------------------------------------------

// OpenSSL 3 reads RC2/3DES PKCS#12 files only with the legacy provider; once
// any provider is loaded explicitly, the default one must be loaded too.
// The providers stay loaded for the life of the process.

const std::string& InitCrypto() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
    if (g_default_provider == nullptr) failure = "provedor padrão do OpenSSL indisponível";
    // Without the legacy provider modern files still work; legacy ones then
    // fail at parsing with their own message.
    g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
  });
  return failure;
}

// ---- Small OpenSSL helpers -------------------------------------------------

std::string OpenSslReason() {
  unsigned long e = ERR_peek_last_error();
  std::string r;
  if (e != 0) {
    const char* s = ERR_reason_error_string(e);
    r = s != nullptr ? s : ("erro " + std::to_string(ERR_GET_REASON(e)));
  }
  ERR_clear_error();
  return r;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len > 0 ? len : 0));
}

// The password's bytes read as Latin-1 characters, in UTF-8; "" when the
// password is plain ASCII (then there is no other form to try).
std::string Latin1AsUtf8(const std::string& password) {
  std::string out;
  bool non_ascii = false;
  for (unsigned char c : password) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      non_ascii = true;
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return non_ascii ? out : std::string();
}

std::shared_ptr<X509> WrapCert(X509* c) { return std::shared_ptr<X509>(c, X509_free); }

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
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr) != 1) {
    ERR_clear_error();
    throw Error("Falha na assinatura: falha no cálculo do resumo SHA-1");
  }
  return Base64Encode(std::string_view(reinterpret_cast<char*>(digest), len));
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

// ---- Pkcs12 ---------------------------------------------------------------

Pkcs12 Pkcs12::Load(const std::string& pfx_path, const std::string& password) {
  std::ifstream in(pfx_path, std::ios::binary);
  if (!in) throw Error("Não foi possível abrir o arquivo do certificado digital: " + pfx_path);
  std::string bytes;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<size_t>(in.gcount()));
    if (bytes.size() > kMaxPfxSize) {
      throw Error("Certificado digital inválido: o arquivo é grande demais para um A1");
    }
  }
  if (in.bad()) throw Error("Falha ao ler o arquivo do certificado digital: " + pfx_path);
  return FromBytes(bytes, password);
}

Pkcs12 Pkcs12::FromBytes(std::string_view der, const std::string& password) {
  const std::string& init = InitCrypto();
  if (!init.empty()) throw Error("Falha ao iniciar o OpenSSL: " + init);
  ERR_clear_error();
  if (der.empty()) throw Error("Certificado digital inválido: o arquivo está vazio");
  if (der.size() > kMaxPfxSize) {
    throw Error("Certificado digital inválido: o arquivo é grande demais para um A1");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  if (p12 == nullptr) {
    ERR_clear_error();
    throw Error(
        "Certificado digital inválido: o arquivo não é um PKCS#12 (.pfx) legível ou está "
        "danificado");
  }
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> guard(p12, PKCS12_free);

  // An empty password may have been applied as "" or as no password at all;
  // a non-ASCII one (UTF-8 here) may come from tools that took its bytes as
  // Latin-1 characters.
  std::string latin1_form;
  const char* pass = password.c_str();
  if (PKCS12_mac_present(p12)) {
    if (PKCS12_verify_mac(p12, pass, -1) != 1) {
      ERR_clear_error();
      if (password.empty() && PKCS12_verify_mac(p12, nullptr, 0) == 1) {
        pass = nullptr;
      } else if (!(latin1_form = Latin1AsUtf8(password)).empty() &&
                 PKCS12_verify_mac(p12, latin1_form.c_str(), -1) == 1) {
        pass = latin1_form.c_str();
      } else {
        ERR_clear_error();
        OPENSSL_cleanse(latin1_form.data(), latin1_form.size());
        throw Error("Senha do certificado digital incorreta");
      }
    }
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  const int parsed = PKCS12_parse(p12, pass, &key, &cert, &ca);
  OPENSSL_cleanse(latin1_form.data(), latin1_form.size());
  if (parsed != 1) {
    std::string reason = OpenSslReason();
    if (g_legacy_provider == nullptr) {
      reason += std::string(reason.empty() ? "" : "; ") +
                "provedor legado do OpenSSL indisponível para cifras RC2/3DES";
    }
    throw Error(
        "Não foi possível abrir o certificado digital: arquivo danificado ou cifra não "
        "suportada" +
        (reason.empty() ? std::string() : " (" + reason + ")"));
  }
  Pkcs12 out;
  out.key_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  out.cert_ = cert != nullptr ? WrapCert(cert) : nullptr;
  if (ca != nullptr) {
    for (int i = 0; i < sk_X509_num(ca); ++i) out.chain_.push_back(WrapCert(sk_X509_value(ca, i)));
    sk_X509_free(ca);  // the certificates now belong to chain_
  }
  if (!out.key_ || !out.cert_) {
    ERR_clear_error();
    throw Error(
        "Certificado digital incompleto: o arquivo não traz a chave privada e o certificado");
  }
  if (X509_check_private_key(out.cert_.get(), out.key_.get()) != 1) {
    ERR_clear_error();
    throw Error("Certificado digital inválido: a chave privada não corresponde ao certificado");
  }
  ERR_clear_error();
  return out;
}

std::string Pkcs12::CertificadoPem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert_.get()) != 1) {
    ERR_clear_error();
    throw Error("Falha ao exportar o certificado digital");
  }
  return BioText(bio.get());
}

std::string Pkcs12::ChavePem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), BIO_free);
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    throw Error("Falha ao exportar a chave do certificado digital");
  }
  return BioText(bio.get());
}

std::string Pkcs12::Titular() const {
  X509_NAME* name = X509_get_subject_name(cert_.get());
  int idx = name != nullptr ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (idx < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) {
    ERR_clear_error();
    return "";
  }
  std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return s;
}

// ---- AssinaturaA1 ------------------------------------------------------------

struct AssinaturaA1::Key {
  std::string cert_b64;  // the signer's certificate, DER in Base64, for KeyInfo
};

AssinaturaA1::AssinaturaA1(const std::string& pfx_path, const std::string& password)
    : AssinaturaA1(Pkcs12::Load(pfx_path, password)) {}

AssinaturaA1::AssinaturaA1(Pkcs12 certificado) : pkcs12_(std::move(certificado)) {
  InitXml();
  const std::string& init = InitCrypto();
  if (!init.empty()) throw Error("Falha ao iniciar a assinatura digital: " + init);
  key_ = std::make_unique<Key>();
  key_->cert_b64 = CertDerBase64(pkcs12_.certificado());
}

AssinaturaA1::~AssinaturaA1() = default;
AssinaturaA1::AssinaturaA1(AssinaturaA1&&) noexcept = default;
AssinaturaA1& AssinaturaA1::operator=(AssinaturaA1&&) noexcept = default;

std::string AssinaturaA1::_assinatura(std::string_view canonical, const std::string& id) const {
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
  const std::string signature = _assinatura(text.substr(root->end, target_end - root->end), id);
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
  XmlDoc sig = ParseXml(_assinatura(CanonicalXml(target), id));
  xmlNodePtr copy = xmlDocCopyNode(sig.root(), doc.get(), 1);
  if (copy == nullptr || xmlAddChild(root, copy) == nullptr) {
    xmlFreeNode(copy);
    throw Error("Falha ao montar a assinatura: memória insuficiente");
  }
  return doc;
}

}  // namespace nfe
