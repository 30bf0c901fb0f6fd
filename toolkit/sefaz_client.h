// The SEFAZ web-service client: SOAP 1.2 over HTTPS with TLS client
// authentication by the company's A1 certificate.
//
// A ComunicacaoSefaz is bound to one state, one certificate and one environment
// (production or homologation). It resolves service addresses through the
// WebServices table, wraps messages in the SOAP envelope, POSTs them and hands
// back SEFAZ's answers. It never reads the answers' meaning beyond what the
// authorization needs to decide whether a document was authorized.
//
// Failures to reach SEFAZ (no connection, TLS failure, time-out, HTTP status
// 500 or more, an answer without a SOAP body) are thrown as SefazUnreachable
// with the HTTP client's error text and logged at WARNING; a TLS failure the
// server caused by refusing the client certificate is thrown as
// CertificadoRecusado instead (logged at ERROR). Any HTTP answer that
// carries a SOAP body is a reply, whatever it says.
//
// TLS: version 1.2 or later; the client certificate and key come from the
// PKCS#12 certificate (a file, legacy encryption included, or one already
// read into memory) and are handed to OpenSSL in memory; the server
// certificate is verified against the system store plus every PEM file in the
// trust directory. Verification cannot be turned off.
//
// Connections: every client using the same certificate shares one connection
// cache and TLS session cache (process-wide, keyed by the certificate), so
// consecutive operations on the same SEFAZ host reuse the open connection.
//
// Ownership and lifetime: the client keeps a reference to the WebServices
// table, which must outlive it. A certificate file is read once, in the
// constructor, and may be removed afterwards; no file is needed at all when
// the client is given the certificate already read.
//
// Thread-safety: one object serves one thread at a time; distinct objects may
// be used on distinct threads at once (also with the same certificate).
#ifndef KORVANA_TOOLKIT_SEFAZ_CLIENT_H_
#define KORVANA_TOOLKIT_SEFAZ_CLIENT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/error.h"
#include "toolkit/signer.h"
#include "toolkit/webservices.h"
#include "toolkit/xml.h"

namespace nfe {

namespace internal {
class SefazTls;  // certificate, key and trust anchors in memory; the shared caches (sefaz_tls.h)
}  // namespace internal

// SEFAZ could not be reached or gave no usable SOAP answer. what() is the
// HTTP client's error text (e.g. "Couldn't connect to server ...",
// "Timeout was reached ...", "HTTP 503 from https://...").
class SefazUnreachable : public Error {
 public:
  using Error::Error;
};

// SEFAZ refused the client certificate: the server ended the TLS handshake
// with an alert about it (certificate expired, bad certificate, revoked,
// unknown, unsupported, unknown CA, access denied, certificate required), or
// answered HTTP 403 without a SOAP body. Not an outage: nothing was taken by
// SEFAZ, and every later call with the same certificate fails the same way.
// what() is a Portuguese explanation with the alert's name.
class CertificadoRecusado : public Error {
 public:
  using Error::Error;
};

// One HTTP answer from SEFAZ. `body` holds the bytes as received (the SOAP
// envelope with the reply message inside nfeResultMsg).
struct RespostaHttp {
  long http_status = 0;
  std::string body;
  std::string url;  // where it came from
};

// The outcome of an authorization.
//  - codigo 0: authorized (protNFe cStat 100 or 150); `nfe_proc` holds the
//    nfeProc document (versao 4.00): the NFe exactly as sent + SEFAZ's protNFe.
//  - otherwise codigo is the document's status code (protNFe cStat when the
//    lot was processed, e.g. 204 or 302), or the lot's own status code when
//    SEFAZ rejected the lot (e.g. 225), or 999 when the answer could not be read
//    (a malformed message inside a SOAP body).
// `resposta` is always set. Its body is the text that decides the outcome:
// when the answer carried a protNFe, the protNFe element alone (namespace
// declared on it), so its cStat, xMotivo, chNFe and nProt are the document's
// and not the lot's; otherwise the whole SOAP answer as received.
// `resposta_completa` is always the whole last SOAP answer as received.
struct ResultadoAutorizacao {
  int codigo = 999;
  std::optional<XmlDoc> nfe_proc;
  std::string nfe_proc_xml;  // codigo 0: the nfeProc's text, exactly as assembled
  RespostaHttp resposta;
  std::string resposta_completa;
};

class ComunicacaoSefaz {
 public:
  using Timeout = std::optional<std::chrono::milliseconds>;
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  // uf: the state's two-letter code ("SP"). pfx_path/senha: the A1 certificate
  // (throws nfe::Error when it cannot be read; the message never carries the
  // password). homologacao: tpAmb 2 when true, 1 otherwise. trust_dir: a
  // directory whose *.pem / *.crt / *.cer files (PEM) are trusted besides the
  // system store; empty or missing means the system store only.
  ComunicacaoSefaz(std::string uf, const std::string& pfx_path, const std::string& senha,
                   bool homologacao, const WebServices& webservices, std::string trust_dir);
  // The same with the certificate already read (Pkcs12::FromBytes).
  ComunicacaoSefaz(std::string uf, Pkcs12 certificado, bool homologacao,
                   const WebServices& webservices, std::string trust_dir);
  ~ComunicacaoSefaz();
  ComunicacaoSefaz(const ComunicacaoSefaz&) = delete;
  ComunicacaoSefaz& operator=(const ComunicacaoSefaz&) = delete;

  const std::string& uf() const { return uf_; }
  bool homologacao() const { return homologacao_; }

  // Sends one signed NFe (root element NFe) in a synchronous lot (enviNFe
  // versao 4.00, a fresh idLote, indSinc 1) to NFeAutorizacao4 of `modelo`
  // ("nfe" or "nfce"). When SEFAZ answers 103, polls NFeRetAutorizacao4 with
  // consReciNFe until the status is no longer 105. `timeout` bounds the whole
  // call (default kDefaultTimeout). A document issued in offline contingency
  // goes to the same authorizer.
  ResultadoAutorizacao Autorizar(std::string_view modelo, const XmlDoc& nfe,
                                 Timeout timeout = std::nullopt);

  // consSitNFe (tpAmb, CONSULTAR, chNFe) to NFeConsultaProtocolo4. The answer's
  // body is the SOAP answer with retConsSitNFe (and its protNFe when there is one).
  RespostaHttp ConsultarNota(std::string_view modelo, std::string_view chave,
                              Timeout timeout = std::nullopt);

  // envEvento (EnvelopeLoteEvento of evento.h, a fresh idLote) holding the one
  // signed evento, to NFeRecepcaoEvento4. The answer carries the lot status
  // and retEvento.
  RespostaHttp EnviarEvento(std::string_view modelo, const XmlDoc& evento_assinado,
                             Timeout timeout = std::nullopt);

  // The signed inutNFe to NFeInutilizacao4 (Url + EnvelopeSoap + Post).
  RespostaHttp Inutilizar(std::string_view modelo, const XmlDoc& inut_assinado,
                           Timeout timeout = std::nullopt);

  // consStatServ (versao 4.00: tpAmb, the state's IBGE code, xServ STATUS) to
  // NFeStatusServico4 of `modelo`. The answer's body is the SOAP answer with
  // retConsStatServ (cStat 107 while the service is running, 108 or 109
  // while it is stopped).
  RespostaHttp ConsultarStatusServico(std::string_view modelo, Timeout timeout = std::nullopt);

  // The address of `operacao` ("NFeAutorizacao4", "NFeRetAutorizacao4",
  // "NFeConsultaProtocolo4", "NFeRecepcaoEvento4", "NFeInutilizacao4",
  // "NFeStatusServico4") for this client's state and environment and `modelo`.
  // Throws nfe::Error when the table has none.
  std::string Url(std::string_view modelo, std::string_view operacao) const;

  // The SOAP 1.2 request body for `operacao` holding `mensagem` inside
  // nfeDadosMsg. The XmlDoc form serializes the document (no declaration)
  // and puts that text in unchanged.
  static std::string EnvelopeSoap(std::string_view operacao, std::string_view mensagem);
  static std::string EnvelopeSoap(std::string_view operacao, const XmlDoc& mensagem);

  // POSTs a SOAP body with Content-Type "application/soap+xml; charset=utf-8".
  // Throws SefazUnreachable as described above; returns any SOAP answer.
  RespostaHttp Post(const std::string& url, std::string_view envelope,
                     Timeout timeout = std::nullopt);

 private:
  std::string uf_;
  bool homologacao_;
  const WebServices& webservices_;
  std::shared_ptr<internal::SefazTls> tls_;
};

}  // namespace nfe

#endif  // KORVANA_TOOLKIT_SEFAZ_CLIENT_H_
