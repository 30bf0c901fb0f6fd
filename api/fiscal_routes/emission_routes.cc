// "POST /api/fiscal/emit" and "POST /api/fiscal/transmit": issuing a document
// and transmitting one issued in offline contingency.
//
// An emission is one exactly-once operation (core/store/emissao_unica.h):
// its result is stored under its transaction id before the answer leaves,
// whatever its status, with the XML archive file of every result with an
// access key, and nothing is sent to SEFAZ unless the store can be read and
// the prepared document is in the outbox first. A transmission touches
// neither store nor archive. The routes hold no lock while the fiscal
// service runs; requests for one transaction id take turns.
#include <exception>
#include <string>

#include "api/fiscal_routes/activity_hook.h"
#include "api/fiscal_routes/fiscal_answer.h"
#include "api/fiscal_routes/fiscal_routes.h"
#include "api/fiscal_routes/route_values.h"
#include "api/fiscal_routes/status_answer.h"
#include "core/nfe/registros/empresa.h"
#include "core/nfe/registros/pedido_emissao.h"
#include "core/nfe/registros/pedido_transmissao.h"
#include "core/nfe/service/nfe_service.h"
#include "core/store/company_registry.h"
#include "core/store/emissao_unica.h"
#include "core/store/outbox.h"
#include "core/store/pending_store.h"

namespace korvana::fiscal_routes {

http::Response emit_document(FiscalParts& fiscal, const http::Request& request) {
  const registros::EmissionRequest pedido = registros::ler_pedido_emissao(request.json());
  if (pedido.id_transacao.size() > kMaxTransactionId)
    return error_answer(400, "documentId longo demais.");
  auto company = fiscal.companies_memory_store().find(pedido.id_empresa);
  if (!company) return error_answer(400, "Empresa não carregada na memória.");
  try {
    StatusOr<Json> result = store::emitir_uma_vez(
        fiscal.outbox(), fiscal.pending_store(), pedido.id_transacao, pedido.id_empresa,
        [&](const store::Remessa& remessa) {
          return fiscal_answer(fiscal.nfe_service().emitir_nota(*company, pedido, &remessa),
                               FiscalOperation::kEmission);
        });
    if (!result.ok()) return failure_answer(result.status());
    return http::Response::json(*result, 200);
  } catch (const std::exception& e) {
    return error_answer(500, e.what());
  }
}

http::Response transmit_contingency(FiscalParts& fiscal, const http::Request& request) {
  const Json body = request.json();
  auto company = fiscal.companies_memory_store().find(text_or(body, "companyId", ""));
  if (!company) return error_answer(400, "Empresa não carregada.");
  try {
    return fiscal_response(
        fiscal.nfe_service().transmitir_contingencia(
            *company, registros::ler_transmissao(body), &fiscal.outbox()),
        FiscalOperation::kTransmission);
  } catch (const std::exception& e) {
    return error_answer(500, e.what());
  }
}

void register_emission_routes(http::App& app, FiscalParts& fiscal) {
  // Every call is one entry of the recent activity (activity_hook.h).
  const store::CompanyRegistry& registry = fiscal.companies_memory_store();
  app.route("POST", "/api/fiscal/emit",
            com_atividade(registry, fiscal.activity_log(), activity::Operacao::kEmissao,
                          [&fiscal](const http::Request& r) { return emit_document(fiscal, r); }));
  app.route("POST", "/api/fiscal/transmit",
            com_atividade(registry, fiscal.activity_log(), activity::Operacao::kTransmissao,
                          [&fiscal](const http::Request& r) {
                            return transmit_contingency(fiscal, r);
                          }));
}

}  // namespace korvana::fiscal_routes
