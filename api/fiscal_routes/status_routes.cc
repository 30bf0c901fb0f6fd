// "GET /api/fiscal/status": what the agent knows of each SEFAZ service the
// emissions have addressed since start (state, model, environment), whether
// it is online, since when it is down and the last status probe; plus
// whether the outage memory is on and its probe interval; and, under
// `pendingResults`, how many emission results wait for acknowledgement, with
// the high-water warning (pending_warning.h).
#include "api/fiscal_routes/fiscal_routes.h"
#include "api/fiscal_routes/pending_warning.h"
#include "core/nfe/service/monitor_sefaz.h"

namespace korvana::fiscal_routes {

Json status_answer() {
  Json answer = service::monitor_sefaz().estado();
  answer["pendingResults"] = pending_results_status();
  return answer;
}

void register_status_routes(http::App& app) {
  app.Route("GET", "/api/fiscal/status",
            [](const http::Request&) { return http::Response::Json(status_answer()); });
}

}  // namespace korvana::fiscal_routes
