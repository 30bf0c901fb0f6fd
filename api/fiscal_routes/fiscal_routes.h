// The fiscal route group: station initialisation, pending results, emission,
// contingency transmission, events and the SEFAZ status. Each register_* function lives in the
// file named after its routes; register_fiscal_routes adds them all, in order.
#ifndef KORVANA_API_FISCAL_ROUTES_FISCAL_ROUTES_H_
#define KORVANA_API_FISCAL_ROUTES_FISCAL_ROUTES_H_

#include "core/http/app.h"

namespace korvana::fiscal_routes {

void register_init_routes(http::App& app);      // init_routes.cc
void register_pending_routes(http::App& app);   // pending_routes.cc
void register_emission_routes(http::App& app);  // emission_routes.cc
void register_event_routes(http::App& app);     // event_routes.cc
void register_status_routes(http::App& app);    // status_routes.cc
void register_diagnostics_routes(http::App& app);  // diagnostics_routes.cc (diagnostics.h)

// What "GET /api/fiscal/status" answers (status_routes.cc); the diagnostics
// archive carries the same.
Json status_answer();

// All of the above: the group `fiscal_bp`.
void register_fiscal_routes(http::App& app);

}  // namespace korvana::fiscal_routes

#endif  // KORVANA_API_FISCAL_ROUTES_FISCAL_ROUTES_H_
