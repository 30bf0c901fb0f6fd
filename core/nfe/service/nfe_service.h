// NFeService: the agent's fiscal service. It issues NF-e and NFC-e documents
// (with offline contingency for NFC-e and recovery of documents SEFAZ already
// holds), transmits documents issued in contingency, and carries out the
// fiscal events (cancellation, correction letter, inutilization).
//
// Every operation takes the company (the registry's registros::CompanyRecord,
// only read) and the request, and returns a
// registros::FiscalResult (core/nfe/registros/resultado.h): in the form of
// each operation, or a refusal {status "error", message} when the data fails
// the pre-flight checks. Other failures are thrown as std::runtime_error
// whose text starts with the operation's prefix ("Falha na emissão: ", "Erro
// na retentativa de contingência: ", "Falha no processamento do evento: ").
// No operation changes its inputs.
//
// Outages: an emission that cannot reach SEFAZ records the outage of that
// state, model and environment in the service's monitor (monitor_sefaz.h),
// handing it the emission's SEFAZ client for the status probes. While the
// outage is known, emitir_nota sends nothing: an NFC-e is issued in
// contingency at once and an NF-e fails at once, both with the outage's
// reason. A contingency
// result carries `contingencyReason` (why SEFAZ was not reached).
//
// Certificates: an operation whose certificate is expired or not yet valid,
// or that SEFAZ refuses in the TLS handshake, answers {status "error",
// message} naming the company and the date: nothing is sent, no contingency
// document is made and no outage is recorded (validade_certificado.h).
//
// Each call that talks to SEFAZ decodes the company's certificate into memory
// for its own length (CertificadoTemporario); the signer and the SEFAZ client
// read it from there, so it is never written to disk. The certificate's
// password and the CSC tokens are never written to the console, the log or
// any result.
//
// Ownership and threads: NFeService holds no data of its own, only the
// outage monitor and the certificate board it is made with, which must
// outlive it; the agent's one (its
// fiscal parts' `nfe_service()`, over the parts' monitor and board) is used by every
// request thread at once. The SEFAZ tables
// (tabelas_sefaz.h) and the official schemas are loaded once by
// carregar_tabelas() at start and then only read; each call has its own
// decoded certificate, SEFAZ client and XML trees. Parsed certificates and
// idle SEFAZ clients are kept in memory between calls (clientes_sefaz.h); a
// client serves one call at a time and goes back to the pool afterwards.
//
// Where the code is: the emission, the duplicate retrieval and the
// contingency transmission in emissao.cc, the events in evento_fiscal.cc,
// the steps they share in nfe_service.cc; the result records and console
// lines in resultado_fiscal.h.
#ifndef KORVANA_CORE_NFE_SERVICE_NFE_SERVICE_H_
#define KORVANA_CORE_NFE_SERVICE_NFE_SERVICE_H_

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/json.h"
#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/registros/empresa.h"
#include "core/nfe/registros/pedido_emissao.h"
#include "core/nfe/registros/pedido_evento.h"
#include "core/nfe/registros/pedido_transmissao.h"
#include "core/nfe/registros/resultado.h"
#include "core/nfe/service/certificado_temporario.h"
#include "core/nfe/service/envio_unico.h"
#include "core/nfe/service/monitor_sefaz.h"
#include "core/store/outbox.h"
#include "core/nfe/service/resposta_sefaz.h"
#include "core/nfe/service/tabelas_sefaz.h"
#include "core/nfe/service/validade_certificado.h"
#include "toolkit/sefaz_client.h"
#include "toolkit/xml.h"

namespace korvana::service {

class NFeService {
 public:
  // `monitor` records the outages; `quadro` gives the tray notices of
  // certificates near their end, `dias_aviso` (read at each use: the
  // station's certificate_expiry_warning_days) says how near. `monitor` and
  // `quadro` must outlive the service.
  NFeService(MonitorSefaz& monitor, QuadroCertificados& quadro,
             std::function<double()> dias_aviso)
      : monitor_(monitor), quadro_(quadro), dias_aviso_(std::move(dias_aviso)) {}

  // Issues one document: built normally and, when SEFAZ cannot be reached,
  // built again in NFC-e offline contingency. With a `remessa` (outbox.h) the prepared document is kept in the outbox
  // before it is sent (a failure to keep it sends nothing), a kept document
  // of an earlier attempt is sent again instead of a new one, and a
  // contingency document remembers the online attempt it replaced.
  registros::FiscalResult emitir_nota(const registros::CompanyRecord& company,
                                      const registros::EmissionRequest& pedido,
                                      const Remessa* remessa = nullptr) const;

  // Sends a document issued in contingency.
  // With an `outbox`, the online attempt kept for that document is looked up
  // at SEFAZ first; when SEFAZ authorized it, nothing is sent and the answer
  // ("rejected") names both keys.
  registros::FiscalResult transmitir_contingencia(const registros::CompanyRecord& company,
                                                  const registros::PedidoTransmissao& pedido,
                                                  Outbox* outbox = nullptr) const;

  // One fiscal event: a cancellation, a correction letter or an
  // inutilization, as the request is.
  registros::FiscalResult processar_evento(const registros::CompanyRecord& company,
                                           const registros::PedidoEvento& pedido) const;

  // After a duplicate rejection: asks SEFAZ for the note `chave` and, when it
  // is authorized there for this very version of `enviado` (the protocol's
  // digVal is its DigestValue), joins `enviado`'s bytes and SEFAZ's protocol
  // into an nfeProc; for another version it answers "rejected" saying so.
  // Never throws; a failure gives {status "error", sefaz {cStat 0, message}}.
  registros::FiscalResult resgatar_xml_sefaz(nfe::ComunicacaoSefaz& comunicacao, const std::string& chave,
                          const nfe::XmlDoc& enviado, const std::string& modelo,
                          const Json& totais) const;

  // For the outbox recovery: asks SEFAZ about the document the outbox entry
  // `entrada` keeps, with the company's certificate, as resgatar (envio_unico.h)
  // does. Throws when the certificate cannot be read or the company has no
  // state.
  Resgate resgatar_entrada_outbox(const registros::CompanyRecord& company,
                                  const EntradaOutbox& entrada) const;

 private:
  friend class NFeServiceTestPeer;  // a test that checks one step alone

  struct Gerado {
    std::string assinado;  // the signed document's bytes
    Json totais;  // {"totalProducts": double, "totalDocument": double}
    std::vector<std::string> avisos;  // the build's warnings
  };
  struct Emissao;      // one emission's document and its send parameters (emissao.cc)
  struct Autorizacao;  // what its online attempt came to (emissao.cc)

  // Steps shared by the operations.
  // The company's certificate decoded, for the scope of the returned object.
  std::unique_ptr<CertificadoTemporario> certificado_da_empresa(
      const registros::CompanyRecord& company) const;
  // The company's certificate checked before it signs or sends anything:
  // the refusal while it is expired or not yet valid; near its end, the
  // once-a-day tray notice (validade_certificado.h).
  std::optional<registros::FiscalResult> verificar_certificado(
      const registros::CompanyRecord& company, const std::string& cert_der) const;
  // The refusal when SEFAZ refused the certificate in the TLS handshake
  // (nfe::CertificadoRecusado), never an outage.
  registros::FiscalResult certificado_recusado(const registros::CompanyRecord& company,
                                               const std::exception& e) const;
  // A SEFAZ client for the company's state and the environment. It keeps
  // the web-service table it was made with alive.
  std::shared_ptr<nfe::ComunicacaoSefaz> comunicacao_sefaz(const registros::CompanyRecord& company,
                                                           registros::AmbienteEmissao ambiente,
                                                           const std::string& cert_der) const;
  // `cert_der`: the PKCS#12 certificate's bytes (CertificadoTemporario::der()).
  nfe::XmlDoc assinar_xml(nfe::XmlDoc doc, const std::string& cert_der,
                           const std::string& senha) const;
  // The same for a document written by the NF-e serializer, as text
  // (nfe::AssinaturaA1::AssinarTexto); gives the signed bytes.
  std::string assinar_xml(std::string xml, const std::string& cert_der,
                           const std::string& senha) const;

  // The steps of emitir_nota, in their order.
  Gerado gerar_e_assinar(const registros::CompanyRecord& empresa,
                         const registros::EmissionRequest& pedido, builders::ModoEmissao modo,
                         const std::string& cert_der) const;
  Emissao preparar_emissao(const registros::CompanyRecord& empresa,
                           const registros::EmissionRequest& pedido, const Remessa* remessa,
                           int ambiente, const std::string& cert_der) const;
  Autorizacao autorizar(const Emissao& emissao,
                        const std::shared_ptr<nfe::ComunicacaoSefaz>& comunicacao,
                        const Remessa* remessa) const;
  registros::FiscalResult emitir_em_contingencia(const registros::CompanyRecord& empresa,
                                                 const registros::EmissionRequest& pedido,
                                                 const Remessa* remessa, const Emissao& emissao,
                                                 const Autorizacao& tentativa,
                                                 const std::string& cert_der) const;
  registros::FiscalResult ler_autorizacao(nfe::ComunicacaoSefaz& comunicacao,
                                          const Emissao& emissao,
                                          const nfe::ResultadoAutorizacao& resposta) const;

  MonitorSefaz& monitor_;
  QuadroCertificados& quadro_;
  const std::function<double()> dias_aviso_;
};


}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_NFE_SERVICE_H_
