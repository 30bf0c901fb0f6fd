// The identity routes: "GET /identity", "POST /sign" and the home page "GET /"
// (registered by routes.h's register_identity_routes), and what they show.
// Each obtains the parts' StationSecurity first
// (StationParts::get_security_mgr(), made at the first use; a failed
// creation reaches the HTTP layer as 500 and the next request tries again).
// Every function here is thread-safe.
#ifndef KORVANA_API_ROUTES_IDENTITY_ROUTES_H_
#define KORVANA_API_ROUTES_IDENTITY_ROUTES_H_

#include <string>

#include "api/fiscal_routes/fiscal_parts.h"
#include "core/config/json.h"
#include "core/http/app.h"
#include "core/http/origins.h"
#include "core/security/station_security.h"

namespace korvana::routes {

// The agent's version: version.txt beside the executable, or "dev".
std::string get_current_version();

// What the home page shows of the authorized origins, and the page token its
// actions send back (http::App::page_token()).
struct HomeOrigins {
  const http::AuthorizedOrigins* origins = nullptr;  // no origins section when null
  std::string token;
};

// The home page for one instance and version, rendered from
// templates/index.html in the resource directory (values HTML-escaped), with
// the fiscal blocks of `fiscal` (pending results warning, contingency
// documents waiting).
std::string render_home_page(const StationSecurity& sec, const std::string& version,
                             const FiscalParts& fiscal, const HomeOrigins& origins = {});

}  // namespace korvana::routes

#endif  // KORVANA_API_ROUTES_IDENTITY_ROUTES_H_
