/*
 * Sends a SOAP message to a SEFAZ service over HTTPS and sorts the outcome into a reply, an outage
 * or a refused certificate. A caller resolves the address with Url, wraps its message with
 * EnvelopeSoap and passes both to Post. Post borrows a curl handle from the shared TLS object and
 * gives it back on every way out. It looks at transport errors first, then HTTP 403, then status
 * 500 and above, then a missing SOAP body; this order decides which exception is thrown.
 */
#include "toolkit/sefaz_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <regex>

#include "toolkit/sefaz_tls.h"

// The client's transport: service addresses, the SOAP envelope and the POST.
// The calls of each SEFAZ service are in sefaz_servicos.cc, the TLS side in
// sefaz_tls.cc.

namespace nfe {

namespace {

constexpr const char* kSoapNs = "http://www.w3.org/2003/05/soap-envelope";
constexpr size_t kMaxAnswerBytes = 16 << 20;

// libcurl calls this for each chunk received, so the limit is checked against what is already
// stored plus the new chunk. A return value other than size * n fails the transfer with a write
// error.
size_t Collect(char* data, size_t size, size_t n, void* userp) {
  auto* s = static_cast<std::string*>(userp);
  if (s->size() + size * n > kMaxAnswerBytes) return 0;  // aborts the transfer
  s->append(data, size * n);
  return size * n;
}

// Whether an HTTP answer carries a SOAP body. A well-formed answer must be an
// Envelope with a Body; an answer that is not well-formed XML counts when it
// visibly opens a Body element (its message is then unreadable, a reply).
bool HasSoapBody(const std::string& body) {
  if (body.empty()) return false;
  try {
    XmlDoc doc = ParseXml(body);
    return LocalName(doc.root()) == "Envelope" && FindChild(doc.root(), "Body") != nullptr;
  } catch (const Error&) {
    // Matches "<soap:Body>" and "<Body " but not "</Body>" or "<BodyX>"; compiled once, on first
    // use.
    static const std::regex open_body(R"(<([A-Za-z_][\w.-]*:)?Body[\s>])");
    return std::regex_search(body, open_body);
  }
}

// What a fatal alert of the server says about the client certificate, or
// nullptr when it is not about the certificate.
const char* CertificadoNoAlerta(int alerta) {
  switch (alerta) {
    case SSL_AD_CERTIFICATE_EXPIRED: return "o certificado está vencido";
    case SSL_AD_BAD_CERTIFICATE:
      return "o certificado é inválido para ela (por exemplo, ainda não é válido)";
    case SSL_AD_CERTIFICATE_REVOKED: return "o certificado foi revogado";
    case SSL_AD_CERTIFICATE_UNKNOWN: return "o certificado não foi aceito";
    case SSL_AD_UNSUPPORTED_CERTIFICATE: return "o tipo de certificado não é aceito";
    case SSL_AD_UNKNOWN_CA:
      return "a autoridade certificadora do certificado não é reconhecida (use um certificado "
             "ICP-Brasil)";
    case SSL_AD_ACCESS_DENIED: return "o acesso com este certificado foi negado";
    case SSL_AD_CERTIFICATE_REQUIRED: return "nenhum certificado aceito foi apresentado";
    default: return nullptr;
  }
}

}  // namespace

ComunicacaoSefaz::ComunicacaoSefaz(std::string uf, const std::string& pfx_path,
                                   const std::string& senha, bool homologacao,
                                   const WebServices& webservices, std::string trust_dir)
    : ComunicacaoSefaz(std::move(uf), Pkcs12::Load(pfx_path, senha), homologacao, webservices,
                       std::move(trust_dir)) {}

ComunicacaoSefaz::ComunicacaoSefaz(std::string uf, Pkcs12 certificado, bool homologacao,
                                   const WebServices& webservices, std::string trust_dir)
    : uf_(std::move(uf)),
      homologacao_(homologacao),
      webservices_(webservices),
      tls_(internal::SharedTls(std::move(certificado), trust_dir)) {}

ComunicacaoSefaz::~ComunicacaoSefaz() = default;

std::string ComunicacaoSefaz::Url(std::string_view modelo, std::string_view operacao) const {
  return webservices_.Url(uf_, std::string(modelo), homologacao_, std::string(operacao));
}

// The message goes in unescaped, so it must be XML without a declaration. The 300 spare bytes
// leave room for the fixed text and the operation's name.
std::string ComunicacaoSefaz::EnvelopeSoap(std::string_view operacao, std::string_view mensagem) {
  std::string s;
  s.reserve(mensagem.size() + 300);
  s += "<soap12:Envelope xmlns:soap12=\"";
  s += kSoapNs;
  s += "\"><soap12:Body><nfeDadosMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/";
  s += operacao;
  s += "\">";
  s += mensagem;
  s += "</nfeDadosMsg></soap12:Body></soap12:Envelope>";
  return s;
}

std::string ComunicacaoSefaz::EnvelopeSoap(std::string_view operacao, const XmlDoc& mensagem) {
  return EnvelopeSoap(operacao, SerializeXml(mensagem));
}

RespostaHttp ComunicacaoSefaz::Post(const std::string& url, std::string_view envelope,
                                     Timeout timeout) {
  auto fail = [&](const std::string& why) -> RespostaHttp {
    spdlog::warn("SEFAZ inacessível em {}: {}", url, why);
    throw SefazUnreachable(why);
  };
  // libcurl takes a total time-out of 0 as no limit, so a spent budget of 0 or less becomes 1 ms
  // and fails almost at once instead of waiting on.
  auto ms = std::max<long long>(1, (timeout ? *timeout : kDefaultTimeout).count());

  CURL* h = tls_->Acquire();
  // Frees the header list and gives the handle back on return and on each throw below. libcurl
  // does not copy the list, so it has to last until the transfer is over.
  struct Return {
    internal::SefazTls* tls;
    CURL* h;
    curl_slist* headers = nullptr;
    ~Return() {
      curl_slist_free_all(headers);
      tls->Release(h);
    }
  } ret{tls_.get(), h};
  ret.headers = curl_slist_append(nullptr, "Content-Type: application/soap+xml; charset=utf-8");
  // An empty value removes the Expect header, with which libcurl would hold back a larger body
  // waiting for "100 Continue".
  ret.headers = curl_slist_append(ret.headers, "Expect:");

  RespostaHttp out;
  out.url = url;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so envelope must stay alive until
  // curl_easy_perform returns. The explicit size is needed because a string_view need not end in a
  // null byte.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, ret.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  tls_->Configurar(h);

  // Clears the alert of an earlier request, which would otherwise be blamed for this failure.
  internal::AlertaTlsDoServidor() = 0;
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    why = std::string(curl_easy_strerror(rc)) + (why != curl_easy_strerror(rc) ? ": " + why : "");
    int alerta = internal::AlertaTlsDoServidor();
    // In TLS 1.3 the server judges the client certificate after the client has finished its
    // handshake, so a refusal can surface as a plain send or receive error. The address is then
    // probed for the alert, with a limit of 2000 ms: a 30000 ms call passes 2000, an 800 ms call
    // 800.
    if (alerta == 0 && (rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
                        rc == CURLE_GOT_NOTHING || rc == CURLE_SSL_CONNECT_ERROR))
      alerta = tls_->SondarAlerta(url, std::min<long long>(ms, 2000));
    if (const char* motivo = CertificadoNoAlerta(alerta)) {
      const std::string texto =
          std::string("A SEFAZ recusou o certificado digital da empresa na conexão TLS: ") +
          motivo + " (alerta TLS \"" + SSL_alert_desc_string_long(alerta) + "\" de " + url +
          "). Nada foi aceito pela SEFAZ; não é uma queda do serviço.";
      spdlog::error("{}", texto);
      throw CertificadoRecusado(texto);
    }
    fail(why);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.http_status);
  // Must come before the checks below, which would report the same answer as an outage.
  if (out.http_status == 403 && !HasSoapBody(out.body)) {
    const std::string texto =
        "A SEFAZ recusou o acesso com o certificado digital da empresa (HTTP 403 de " + url +
        "): o certificado está vencido, não é ICP-Brasil ou não é aceito por ela. Não é uma "
        "queda do serviço.";
    spdlog::error("{}", texto);
    throw CertificadoRecusado(texto);
  }
  // Thrown even when the answer carries a SOAP body; a status below 500 with such a body, 404 for
  // instance, is returned to the caller.
  if (out.http_status >= 500) fail("HTTP " + std::to_string(out.http_status) + " de " + url);
  if (!HasSoapBody(out.body))
    fail("resposta sem corpo SOAP (HTTP " + std::to_string(out.http_status) + ") de " + url);
  return out;
}

}  // namespace nfe
