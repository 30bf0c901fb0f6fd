/*
 * Opens a PKCS#12 file and keeps its private key, certificate and extra chain certificates under
 * shared ownership. Load reads the file with a size limit and passes the bytes to FromBytes, which
 * prepares OpenSSL, finds the form of the password that fits, parses, and checks that key and
 * certificate belong together before it returns an object. The accessors rely on that and use key
 * and certificate without testing for null. OpenSSL's error queue is shared by all code on a
 * thread, so it is emptied around the calls that may fill it.
 */
#include "toolkit/pkcs12.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <mutex>

#include "toolkit/error.h"

namespace nfe {

// The loaded providers, kept reachable for the life of the process.
OSSL_PROVIDER* g_default_provider = nullptr;
// Null after a failed load; FromBytes then adds a hint to its parse error.
OSSL_PROVIDER* g_legacy_provider = nullptr;

namespace {

constexpr size_t kMaxPfxSize = 1 << 20;  // real A1 files are a few kilobytes

// OpenSSL 3 reads RC2/3DES PKCS#12 files only with the legacy provider; once
// any provider is loaded explicitly, the default one must be loaded too.
// The providers stay loaded for the life of the process.
const std::string& InitCrypto() {
  // call_once makes simultaneous first calls wait for one initialisation. The outcome stays in
  // `failure`, so later calls report the same result without trying again.
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
    if (g_default_provider == nullptr) failure = "provedor padrão do OpenSSL indisponível";
    // Without the legacy provider modern files still work; legacy ones then
    // fail at parsing with their own message.
    g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    // A failed legacy load leaves an error in the queue that would otherwise show up as the reason
    // for some later failure.
    ERR_clear_error();
  });
  return failure;
}

// Takes the most recent error, then empties the queue. Codes for which OpenSSL has no text are
// reported by number.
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

// The data pointer refers to the BIO's own buffer, so the text is copied while the BIO still
// exists.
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
      // For bytes from 0x80 up, c >> 6 is 2 or 3, so the lead byte is 0xC2 or 0xC3. A UTF-8 "ã"
      // (C3 A3) is thus taken as two characters and becomes C3 83 C2 A3.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return non_ascii ? out : std::string();
}

// Takes over the caller's reference; the last shared owner frees it.
std::shared_ptr<X509> WrapCert(X509* c) { return std::shared_ptr<X509>(c, X509_free); }

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
long long DiasDesdeEpoca(long long y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

std::chrono::system_clock::time_point Instante(const ASN1_TIME* t) {
  std::tm tm{};
  // ASN1_TIME_to_tm reads a null pointer as the current time, so null has to be refused before the
  // call.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    throw Error("Certificado digital com data de validade ilegível");
  }
  const long long dias = DiasDesdeEpoca(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                                        static_cast<unsigned>(tm.tm_mday));
  // The fields are in UTC and are added up directly; mktime would apply the machine's local time
  // zone.
  const long long s = dias * 86400 + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

// `texto` as a CNPJ: 14 characters, digits or capital letters (the last two
// digits), or "" when it is not one.
std::string ComoCnpj(std::string texto) {
  while (!texto.empty() && std::isspace(static_cast<unsigned char>(texto.back()))) texto.pop_back();
  size_t inicio = 0;
  while (inicio < texto.size() && std::isspace(static_cast<unsigned char>(texto[inicio]))) ++inicio;
  texto.erase(0, inicio);
  // The length is checked after trimming, so padding around the value does no harm, while
  // punctuation such as dots and slashes makes it fail.
  if (texto.size() != 14) return "";
  for (size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    const bool digito = c >= '0' && c <= '9';
    if (!(digito || (i < 12 && c >= 'A' && c <= 'Z'))) return "";
  }
  return texto;
}

// The text of an otherName's value (OCTET STRING, or one of the string types).
std::string TextoDoValor(const ASN1_TYPE* v) {
  if (v == nullptr) return "";
  // Types not listed give "", which ComoCnpj rejects, so CnpjDoTitular goes on to its next source.
  switch (v->type) {
    case V_ASN1_OCTET_STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_UTF8STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING: {
      const ASN1_STRING* s = v->value.asn1_string;
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    }
    default:
      return "";
  }
}

}  // namespace

Pkcs12 Pkcs12::Load(const std::string& pfx_path, const std::string& password) {
  std::ifstream in(pfx_path, std::ios::binary);
  if (!in) throw Error("Não foi possível abrir o arquivo do certificado digital: " + pfx_path);
  std::string bytes;
  char buf[8192];
  // The last read usually comes up short and fails, but gcount still tells how much arrived: 10000
  // bytes come as 8192 and then 1808. Without the second condition the tail would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<size_t>(in.gcount()));
    // Testing inside the loop stops a huge file at most one buffer past the limit instead of
    // reading it all into memory.
    if (bytes.size() > kMaxPfxSize) {
      throw Error("Certificado digital inválido: o arquivo é grande demais para um A1");
    }
  }
  // End of file also ends the loop; only bad() tells a real read error from it.
  if (in.bad()) throw Error("Falha ao ler o arquivo do certificado digital: " + pfx_path);
  return FromBytes(bytes, password);
}

Pkcs12 Pkcs12::FromBytes(std::string_view der, const std::string& password) {
  const std::string& init = InitCrypto();
  if (!init.empty()) throw Error("Falha ao iniciar o OpenSSL: " + init);
  // Drops errors left on this thread by earlier calls, so that a reason reported below comes from
  // this load.
  ERR_clear_error();
  if (der.empty()) throw Error("Certificado digital inválido: o arquivo está vazio");
  // Repeated here for callers that pass bytes directly; it also keeps the size within the range of
  // long for d2i_PKCS12.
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
  // `pass` borrows from `password` or from `latin1_form`, so both must stay alive and unchanged
  // until PKCS12_parse returns.
  const char* pass = password.c_str();
  // The MAC shows a wrong password before anything is decrypted, which allows a precise message. A
  // file without a MAC skips this, and a wrong password then appears as a parse failure.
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
  // Wiped only now because `pass` may point into it, and before the result is examined so that
  // success and failure are both covered.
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
  // The raw pointers get their owners at once, so the throws further down release them.
  out.key_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  out.cert_ = cert != nullptr ? WrapCert(cert) : nullptr;
  if (ca != nullptr) {
    for (int i = 0; i < sk_X509_num(ca); ++i) out.chain_.push_back(WrapCert(sk_X509_value(ca, i)));
    sk_X509_free(ca);  // the certificates now belong to chain_
  }
  // Parsing can succeed on a file that holds only certificates or only a key, so both are required
  // explicitly.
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
  // The key is written into a BIO on OpenSSL's secure heap, where one is set up. The null cipher
  // and password arguments leave the PEM unencrypted.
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
  // Starting from -1 finds the first common name in the subject. A subject without one gives "",
  // not an error.
  int idx = name != nullptr ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (idx < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // Converts from whichever string type the certificate uses and allocates the buffer, which is
  // why OPENSSL_free follows the copy.
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) {
    ERR_clear_error();
    return "";
  }
  std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return s;
}

std::chrono::system_clock::time_point Pkcs12::ValidoDesde() const {
  return Instante(X509_get0_notBefore(cert_.get()));
}

std::chrono::system_clock::time_point Pkcs12::ValidoAte() const {
  return Instante(X509_get0_notAfter(cert_.get()));
}

// Looks first for an otherName with the ICP-Brasil CNPJ identifier among the subject's alternative
// names, and falls back to the common name. "" means that neither held a well-formed CNPJ.
std::string Pkcs12::CnpjDoTitular() const {
  auto* nomes = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, nullptr, nullptr));
  std::string cnpj;
  if (nomes != nullptr) {
    ASN1_OBJECT* oid_cnpj = OBJ_txt2obj("2.16.76.1.3.3", 1);
    // The loop ends at the first well-formed value; a matching entry with unusable text does not
    // stop the search.
    for (int i = 0; i < sk_GENERAL_NAME_num(nomes) && cnpj.empty(); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(nomes, i);
      // `d` is a union, so otherName may be read only after the type has been checked.
      if (n->type != GEN_OTHERNAME || oid_cnpj == nullptr) continue;
      if (OBJ_cmp(n->d.otherName->type_id, oid_cnpj) == 0)
        cnpj = ComoCnpj(TextoDoValor(n->d.otherName->value));
    }
    ASN1_OBJECT_free(oid_cnpj);
    GENERAL_NAMES_free(nomes);
  }
  ERR_clear_error();
  if (!cnpj.empty()) return cnpj;
  const std::string cn = Titular();
  // The last colon is used because a company name may contain one itself: "EMPRESA:12345678000195"
  // gives "12345678000195".
  const size_t dois_pontos = cn.rfind(':');
  return dois_pontos == std::string::npos ? "" : ComoCnpj(cn.substr(dois_pontos + 1));
}

}  // namespace nfe
