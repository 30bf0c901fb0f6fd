#include "api/fiscal_routes/fiscal_routes.h"

namespace korvana::fiscal_routes {

void register_fiscal_routes(http::App& app) {
  register_init_routes(app);
  register_pending_routes(app);
  register_emission_routes(app);
  register_event_routes(app);
  register_status_routes(app);
  register_diagnostics_routes(app);
}

}  // namespace korvana::fiscal_routes
