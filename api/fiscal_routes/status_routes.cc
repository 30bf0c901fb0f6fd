// "GET /api/fiscal/status": what the agent knows of each SEFAZ service the
// emissions have addressed since start (state, model, environment), whether
// it is online, since when it is down and the last status probe; plus
// whether the outage memory is on and its probe interval; under
// `pendingResults`, how many emission results wait for acknowledgement, with
// the high-water warning (pending_warning.h); the certificates of the
// registered companies (`certificates`) and the contingency documents
// waiting to be transmitted (`contingencies`).
#include <chrono>

#include "api/fiscal_routes/fiscal_routes.h"
#include "core/store/pending_warning.h"
#include "core/nfe/service/contingencias_aguardando.h"
#include "core/nfe/service/monitor_sefaz.h"
#include "core/store/outbox.h"
#include "core/nfe/service/validade_certificado.h"

namespace korvana::fiscal_routes {

Json status_answer(FiscalParts& fiscal) {
  Json answer = fiscal.monitor_sefaz().estado();
  answer["pendingResults"] = store::pending_results_status(fiscal.pending_store());
  // Certificates and waiting contingency documents, one key each.
  const auto agora = std::chrono::system_clock::now();
  answer["certificates"] =
      fiscal.quadro_certificados().estado(agora, fiscal.certificate_warning_days());
  answer["contingencies"] = service::contingencias_aguardando(
      fiscal.outbox(), agora, fiscal.contingency_warning_hours());
  return answer;
}

void register_status_routes(http::App& app, FiscalParts& fiscal) {
  app.route("GET", "/api/fiscal/status", [&fiscal](const http::Request&) {
    return http::Response::json(status_answer(fiscal));
  });
}

}  // namespace korvana::fiscal_routes
