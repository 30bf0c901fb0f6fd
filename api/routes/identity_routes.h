// The identity routes: "GET /identity", "POST /sign" and the home page "GET /",
// and the process-wide StationSecurity they use.
//
// get_security_mgr() creates the single instance at its first call, under a
// mutex, so requests arriving together create exactly one; it then lives for
// the process. When creation fails (a new key cannot be written) nothing is
// kept, the exception reaches the HTTP layer (500) and the next call tries
// again. Every function here is thread-safe.
#ifndef KORVANA_API_ROUTES_IDENTITY_ROUTES_H_
#define KORVANA_API_ROUTES_IDENTITY_ROUTES_H_

#include <functional>
#include <string>

#include "core/config/json.h"
#include "core/http/app.h"
#include "core/http/origins.h"
#include "core/security/station_security.h"

namespace korvana::routes {

StationSecurity& get_security_mgr();

// The agent's version: version.txt beside the executable, or "dev".
std::string get_current_version();

// What the home page shows of the authorized origins, and the page token its
// actions send back (http::App::page_token()).
struct HomeOrigins {
  const http::AuthorizedOrigins* origins = nullptr;  // no origins section when null
  std::string token;
};

// The home page for one instance and version, rendered from
// templates/index.html in the resource directory (values HTML-escaped).
std::string render_home_page(const StationSecurity& sec, const std::string& version,
                             const HomeOrigins& origins = {});

// Registers the three routes, obtaining the instance from `mgr` (the
// process-wide one in the agent; tests hand in their own); the home page
// lists `origins` when given.
void register_identity_routes(http::App& app, std::function<StationSecurity&()> mgr,
                              const http::AuthorizedOrigins* origins = nullptr);

}  // namespace korvana::routes

#endif  // KORVANA_API_ROUTES_IDENTITY_ROUTES_H_
