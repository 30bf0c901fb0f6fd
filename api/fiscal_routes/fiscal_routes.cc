#include "api/fiscal_routes/fiscal_routes.h"

namespace korvana::fiscal_routes {

void register_fiscal_routes(http::App& app, FiscalParts& fiscal) {
  register_init_routes(app, fiscal);
  register_pending_routes(app, fiscal);
  register_emission_routes(app, fiscal);
  register_event_routes(app, fiscal);
  register_status_routes(app, fiscal);
  register_diagnostics_routes(app, fiscal);
  // Bodies: companies with their Base64 certificates and sales of many items
  // get the most the HTTP layer takes; one document's XML (SEFAZ takes 500 KB
  // at most) far less; events and acknowledgements a little.
  constexpr size_t kMiB = 1024 * 1024;
  app.set_body_limits({{"POST", "/api/fiscal/init", http::kMaxBodyBytes},
                       {"POST", "/api/fiscal/emit", http::kMaxBodyBytes},
                       {"POST", "/api/fiscal/transmit", 16 * kMiB},
                       {"POST", "/api/fiscal/cancel", 1 * kMiB},
                       {"POST", "/api/fiscal/cce", 1 * kMiB},
                       {"POST", "/api/fiscal/inutilization", 1 * kMiB},
                       {"POST", "/api/fiscal/pending/ack", 4 * kMiB}});
}

}  // namespace korvana::fiscal_routes
