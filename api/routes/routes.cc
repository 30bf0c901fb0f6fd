#include "api/routes/routes.h"

#include "api/fiscal_routes/fiscal_routes.h"
#include "api/routes/identity_routes.h"
#include "api/routes/origin_routes.h"

namespace korvana::routes {

void register_api_routes(http::App& app, StationParts& parts, const FiscalParts& fiscal) {
  app.set_origins(&parts.authorized_origins());
  register_origin_routes(app, parts.authorized_origins());
  register_identity_routes(app, parts, fiscal);
  register_printer_routes(app, parts);
  register_update_routes(app, parts);
  register_openapi_routes(app, parts);
  // Bodies these routes take: a payload to sign, a printer choice, a receipt
  // (text up to 256 KiB, escaped in JSON), an update location. Other routes
  // keep http::kDefaultBodyBytes (1 MiB).
  constexpr size_t kKiB = 1024;
  app.set_body_limits({{"POST", "/sign", 1024 * kKiB},
                       {"POST", "/api/config", 64 * kKiB},
                       {"POST", "/print", 2048 * kKiB},
                       {"POST", "/configurar-update", 64 * kKiB},
                       {"POST", "/origens/autorizar", 64 * kKiB},
                       {"POST", "/origens/remover", 64 * kKiB}});
}

void register_agent_routes(http::App& app, StationParts& parts, FiscalParts& fiscal) {
  register_api_routes(app, parts, fiscal);
  fiscal_routes::register_fiscal_routes(app, fiscal);
}

}  // namespace korvana::routes
