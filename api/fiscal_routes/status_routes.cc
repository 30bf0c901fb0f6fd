// "GET /api/fiscal/status": what the agent knows of each SEFAZ service the
// emissions have addressed since start (state, model, environment), whether
// it is online, since when it is down and the last status probe; plus
// whether the outage memory is on and its probe interval.
#include "api/fiscal_routes/fiscal_routes.h"
#include "core/nfe/service/monitor_sefaz.h"

namespace korvana::fiscal_routes {

void register_status_routes(http::App& app) {
  app.Route("GET", "/api/fiscal/status", [](const http::Request&) {
    return http::Response::Json(service::monitor_sefaz().estado());
  });
}

}  // namespace korvana::fiscal_routes
