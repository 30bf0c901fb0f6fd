// "POST /api/fiscal/emit" and "POST /api/fiscal/transmit": issuing a document
// and transmitting one issued in offline contingency.
//
// An emission's result is stored in the pending results store under its
// transaction id before the answer leaves, whatever its status, and the XML
// of every result with an access key is archived: the archive file goes with
// the result's record in the store, so one flushed write makes both durable.
// Nothing is sent to SEFAZ unless the store can be read and the prepared
// document is in the outbox first; the outbox entry ends once the result is
// stored. A transmission touches neither store nor archive. The routes hold
// no lock while the fiscal service runs; requests for one transaction id
// take turns.
#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/fiscal_routes/activity_hook.h"
#include "api/fiscal_routes/company_registry.h"
#include "api/fiscal_routes/fiscal_answer.h"
#include "api/fiscal_routes/fiscal_routes.h"
#include "api/fiscal_routes/pending_store.h"
#include "api/fiscal_routes/route_values.h"
#include "api/fiscal_routes/xml_archive.h"
#include "core/nfe/registros/empresa.h"
#include "core/nfe/registros/pedido_emissao.h"
#include "core/nfe/registros/pedido_transmissao.h"
#include "core/nfe/service/nfe_service.h"
#include "core/nfe/service/outbox.h"

namespace korvana::fiscal_routes {

namespace {

// The key under which the result is stored and acknowledged: the sale's
// documentId, or {companyId}-{series}-{number} when it has none.
std::string TransactionId(const Json& body) {
  if (body.is_object()) {
    auto it = body.find("documentId");
    if (it != body.end() && !it->is_null()) return as_text(*it);
  }
  return text_or(body, "companyId", "") + "-" + text_or(body, "series", "") + "-" +
         text_or(body, "number", "");
}

}  // namespace

http::Response emit_document(const http::Request& request) {
  const Json body = request.json();
  const std::string company_id = text_or(body, "companyId", "");
  const std::string transacao_id = TransactionId(body);
  if (transacao_id.size() > kMaxTransactionId) return error_answer(400, "documentId longo demais.");
  auto company = find_company(company_id);
  if (!company) return error_answer(400, "Empresa não carregada na memória.");
  try {
    service::Outbox& saida = service::outbox();
    // One request at a time works on a sale (and on its outbox entry).
    service::Outbox::Reserva reserva = saida.reservar(transacao_id);
    // The result must have a place to go before anything is sent.
    std::optional<Json> guardado;
    try {
      guardado = pending_store().ler_pendencia(transacao_id);
    } catch (const std::exception& e) {
      return error_answer(500, service::nada_enviado(
                                  std::string("o arquivo de pendências não pode receber o "
                                              "resultado (") +
                                  e.what() + ")."));
    }
    // A sale already issued (authorized or in contingency) whose result the
    // front end has not acknowledged is answered from the store, not issued
    // again.
    if (guardado && guardado->is_object()) {
      const std::string status = guardado->value("status", "");
      if (status == "authorized" || status == "contingency") {
        (void)saida.concluir(transacao_id);
        return http::Response::Json(*guardado, 200);
      }
    }
    service::Remessa remessa{&saida, transacao_id, company_id};
    const registros::EmissionRequest pedido = registros::ler_pedido_emissao(body);
    const registros::FiscalResult fiscal =
        service::nfe_service.emitir_nota(*company, pedido, &remessa);
    const Json result = fiscal_answer(fiscal, FiscalOperation::kEmission);
    std::optional<ArquivoXml> arquivo;
    std::string sem_diretorio;  // the archive directory could not be made
    if (fiscal.forma == registros::FiscalResult::Forma::kEmissao) {
      try {
        arquivo = preparar_xml_em_disco(pending_store().env(), company_id, fiscal.chave_acesso,
                                        fiscal.xml_base64);
      } catch (const std::exception& e) {
        sem_diretorio = e.what();
      }
    }
    try {
      if (arquivo) {
        Status escrito = pending_store().salvar_pendencia(transacao_id, result, *arquivo);
        if (!escrito.ok()) avisar_falha_xml(escrito.message());
      } else {
        pending_store().salvar_pendencia(transacao_id, result);
      }
    } catch (const std::exception& e) {
      return error_answer(500, std::string("Falha ao guardar o resultado da emissão: ") + e.what() +
                                  ". O documento enviado continua guardado: a próxima tentativa "
                                  "desta venda recupera o resultado.");
    }
    // The result is stored: the outbox entry ends.
    Status fim = saida.concluir(transacao_id);
    if (!fim.ok()) spdlog::warn("Fila de envio: {}", fim.message());
    // The result is stored: the answer is 500 all the same.
    if (!sem_diretorio.empty()) throw std::runtime_error(sem_diretorio);
    return http::Response::Json(result, 200);
  } catch (const std::exception& e) {
    return error_answer(500, e.what());
  }
}

http::Response transmit_contingency(const http::Request& request) {
  const Json body = request.json();
  auto company = find_company(text_or(body, "companyId", ""));
  if (!company) return error_answer(400, "Empresa não carregada.");
  try {
    return fiscal_response(
        service::nfe_service.transmitir_contingencia(
            registros::ler_empresa(*company), registros::ler_transmissao(body), &service::outbox()),
        FiscalOperation::kTransmission);
  } catch (const std::exception& e) {
    return error_answer(500, e.what());
  }
}

void register_emission_routes(http::App& app) {
  // Every call is one entry of the recent activity (activity_hook.h).
  app.Route("POST", "/api/fiscal/emit", com_atividade(activity::Operacao::kEmissao, emit_document));
  app.Route("POST", "/api/fiscal/transmit",
            com_atividade(activity::Operacao::kTransmissao, transmit_contingency));
}

}  // namespace korvana::fiscal_routes
