// The fiscal route group: station initialisation, pending results, emission,
// contingency transmission, events and the SEFAZ status. Each register_* function lives in the
// file named after its routes; register_fiscal_routes adds them all, in order.
#ifndef KORVANA_API_FISCAL_ROUTES_FISCAL_ROUTES_H_
#define KORVANA_API_FISCAL_ROUTES_FISCAL_ROUTES_H_

#include "core/config/json.h"
#include "core/http/app.h"
#include "core/store/company_registry.h"

namespace korvana::fiscal_routes {

void register_init_routes(http::App& app);      // init_routes.cc
void register_pending_routes(http::App& app);   // pending_routes.cc
void register_emission_routes(http::App& app);  // emission_routes.cc
void register_event_routes(http::App& app);     // event_routes.cc
void register_status_routes(http::App& app);    // status_routes.cc
void register_diagnostics_routes(http::App& app);  // diagnostics_routes.cc (diagnostics.h)

// "POST /api/fiscal/init" on `registry` (init_routes.cc): 200 {"status": "ok",
// "message": "Estação pronta. {count} empresas carregadas."}, or 500
// {"status": "error", "message": the failure's text}. A body that is not JSON
// is refused by the HTTP layer before anything is registered.
http::Response init_station(const http::Request& request,
                            store::CompanyRegistry& registry = store::COMPANIES_MEMORY_STORE);

// After an initialisation (outbox_recovery_start.cc): the outbox entries of
// every registered company of `init_body` resolved on a thread of its own,
// each by a query to SEFAZ (the answer does not wait for it).
void recuperar_outbox_em_segundo_plano(const Json& init_body);

// What "GET /api/fiscal/status" answers (status_routes.cc); the diagnostics
// archive carries the same.
Json status_answer();

// All of the above: the group `fiscal_bp`.
void register_fiscal_routes(http::App& app);

}  // namespace korvana::fiscal_routes

#endif  // KORVANA_API_FISCAL_ROUTES_FISCAL_ROUTES_H_
