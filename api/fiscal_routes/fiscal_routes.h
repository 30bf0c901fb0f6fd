// The fiscal route group: station initialisation, pending results, emission,
// contingency transmission, events and the SEFAZ status, each over the
// fiscal parts it is given (fiscal_parts.h), which must outlive `app`. Each
// register_* function lives in the file named after its routes;
// register_fiscal_routes adds them all, in order.
#ifndef KORVANA_API_FISCAL_ROUTES_FISCAL_ROUTES_H_
#define KORVANA_API_FISCAL_ROUTES_FISCAL_ROUTES_H_

#include "api/fiscal_routes/fiscal_parts.h"
#include "core/config/json.h"
#include "core/http/app.h"
#include "core/store/company_registry.h"

namespace korvana::fiscal_routes {

void register_init_routes(http::App& app, FiscalParts& fiscal);      // init_routes.cc
void register_pending_routes(http::App& app, FiscalParts& fiscal);   // pending_routes.cc
void register_emission_routes(http::App& app, FiscalParts& fiscal);  // emission_routes.cc
void register_event_routes(http::App& app, FiscalParts& fiscal);     // event_routes.cc
void register_status_routes(http::App& app, FiscalParts& fiscal);    // status_routes.cc
// diagnostics_routes.cc (diagnostics.h)
void register_diagnostics_routes(http::App& app, FiscalParts& fiscal);

// "POST /api/fiscal/init" on `registry` (init_routes.cc), what it finds of
// the certificates put into `quadro` (warning window `dias_aviso` days):
// 200 {"status": "ok",
// "message": "Estação pronta. {count} empresas carregadas."}, or 500
// {"status": "error", "message": the failure's text}. A body that is not JSON
// is refused by the HTTP layer before anything is registered. The route then
// starts the outbox recovery of the registered companies
// (FiscalParts::start_outbox_recovery).
http::Response init_station(const http::Request& request, store::CompanyRegistry& registry,
                            service::QuadroCertificados& quadro, double dias_aviso);

// What "GET /api/fiscal/status" answers (status_routes.cc); the diagnostics
// archive carries the same.
Json status_answer(FiscalParts& fiscal);

// All of the above: the group `fiscal_bp`.
void register_fiscal_routes(http::App& app, FiscalParts& fiscal);

}  // namespace korvana::fiscal_routes

#endif  // KORVANA_API_FISCAL_ROUTES_FISCAL_ROUTES_H_
