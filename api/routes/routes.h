// The station route group: identity and home page, printing, updates. Each
// register_* function lives in the file named after its routes;
// register_api_routes adds them all, in order.
#ifndef KORVANA_API_ROUTES_ROUTES_H_
#define KORVANA_API_ROUTES_ROUTES_H_

#include "core/http/app.h"

namespace korvana::routes {

void register_identity_routes(http::App& app);  // identity_routes.cc: "/", "/identity", "/sign"
void register_printer_routes(http::App& app);   // printer_routes.cc
void register_update_routes(http::App& app);    // update_routes.cc

// All of the above: the group `api_bp`, with the station's authorized origins
// (origin_routes.h) set on `app` and their home-page actions.
void register_api_routes(http::App& app);

}  // namespace korvana::routes

#endif  // KORVANA_API_ROUTES_ROUTES_H_
