#include "api/routes/routes.h"

namespace korvana::routes {

void register_api_routes(http::App& app) {
  register_identity_routes(app);
  register_printer_routes(app);
  register_update_routes(app);
}

}  // namespace korvana::routes
