#include "api/fiscal_routes/fiscal_routes.h"

namespace korvana::fiscal_routes {

void register_fiscal_routes(http::App& app) {
  register_init_routes(app);
  register_pending_routes(app);
  register_emission_routes(app);
  register_event_routes(app);
  register_status_routes(app);
  register_diagnostics_routes(app);
  // Bodies: companies with their Base64 certificates and sales of many items
  // get the most the HTTP layer takes; one document's XML (SEFAZ takes 500 KB
  // at most) far less; events and acknowledgements a little.
  constexpr size_t kMiB = 1024 * 1024;
  app.SetBodyLimit("POST", "/api/fiscal/init", http::kMaxBodyBytes);
  app.SetBodyLimit("POST", "/api/fiscal/emit", http::kMaxBodyBytes);
  app.SetBodyLimit("POST", "/api/fiscal/transmit", 16 * kMiB);
  app.SetBodyLimit("POST", "/api/fiscal/cancel", 1 * kMiB);
  app.SetBodyLimit("POST", "/api/fiscal/cce", 1 * kMiB);
  app.SetBodyLimit("POST", "/api/fiscal/inutilization", 1 * kMiB);
  app.SetBodyLimit("POST", "/api/fiscal/pending/ack", 4 * kMiB);
}

}  // namespace korvana::fiscal_routes
