#include "api/routes/routes.h"

#include "api/routes/identity_routes.h"
#include "api/routes/origin_routes.h"

namespace korvana::routes {

void register_api_routes(http::App& app) {
  app.SetOrigins(&get_authorized_origins());
  register_origin_routes(app, get_authorized_origins());
  register_identity_routes(app);
  register_printer_routes(app);
  register_update_routes(app);
}

}  // namespace korvana::routes
