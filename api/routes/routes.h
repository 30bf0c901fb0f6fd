// The station route group: identity and home page, printing, updates, over
// the station's parts (station_parts.h) and, for the home page's fiscal
// blocks, the fiscal parts (api/fiscal_routes/fiscal_parts.h); both must
// outlive `app`. Each
// register_* function lives in the file named after its routes;
// register_api_routes adds them all, in order.
#ifndef KORVANA_API_ROUTES_ROUTES_H_
#define KORVANA_API_ROUTES_ROUTES_H_

#include "api/fiscal_routes/fiscal_parts.h"
#include "api/routes/station_parts.h"
#include "core/http/app.h"

namespace korvana::routes {

// identity_routes.cc: "/", "/identity", "/sign"; the home page lists the
// parts' authorized origins and the fiscal parts' blocks.
void register_identity_routes(http::App& app, StationParts& parts, const FiscalParts& fiscal);
void register_printer_routes(http::App& app, StationParts& parts);  // printer_routes.cc
void register_update_routes(http::App& app, StationParts& parts);   // update_routes.cc
// openapi_routes.cc: "GET /openapi.json", the document kOpenApiDocument of
// the resource directory.
inline constexpr const char* kOpenApiDocument = "docs/openapi.json";
void register_openapi_routes(http::App& app, StationParts& parts);

// All of the above: the group `api_bp`, with the parts' authorized origins
// (origin_routes.h) set on `app` and their home-page actions.
void register_api_routes(http::App& app, StationParts& parts, const FiscalParts& fiscal);

// Every route of the agent, as main serves them: register_api_routes, then
// the fiscal routes (api/fiscal_routes/fiscal_routes.h).
void register_agent_routes(http::App& app, StationParts& parts, FiscalParts& fiscal);

}  // namespace korvana::routes

#endif  // KORVANA_API_ROUTES_ROUTES_H_
