// The recent activity's one recording point: each fiscal operation route
// ("POST /api/fiscal/emit", "/transmit", "/cancel", "/cce",
// "/inutilization") is registered wrapped by com_atividade, so that every
// call, whatever its answer (a result, a validation error, an unknown
// company, a failure, a body the HTTP layer refuses), ends as one entry of
// the fiscal parts' activity log (FiscalParts::activity_log()).
//
// The entry is made from the request's and the answer's public values only
// (company id, model, access key, outcome, SEFAZ's status code and reason or
// the failure's text, the call's duration) and the company's state from the
// registry; never from a certificate, password or CSC.
//
// Thread-safety: the wrapped handler runs on the request threads at once, as
// the handler itself; recording takes the log's mutex only to copy in.
#ifndef KORVANA_API_FISCAL_ROUTES_ACTIVITY_HOOK_H_
#define KORVANA_API_FISCAL_ROUTES_ACTIVITY_HOOK_H_

#include <chrono>
#include <string>
#include <typeinfo>

#include "core/activity/activity_log.h"
#include "core/http/app.h"
#include "core/store/company_registry.h"

namespace korvana::fiscal_routes {

// `handler`, recording each of its calls as an operation `op` into `log`;
// the company's state is read from `registry`. Both must outlive the
// handler.
http::Handler com_atividade(const store::CompanyRegistry& registry, activity::ActivityLog& log,
                            activity::Operacao op, http::Handler handler);

// The operation of an event route, by the builder type it runs.
activity::Operacao operacao_do_evento(const std::type_info& builder);

// The entry of one call: its request, its answer and how long it took. A
// call that threw carries its text as `falha` and no answer.
activity::ActivityEntry entrada_de_atividade(const store::CompanyRegistry& registry,
                                             activity::Operacao op, const http::Request& request,
                                             const http::Response* answer,
                                             const std::string& falha,
                                             std::chrono::milliseconds duracao);

}  // namespace korvana::fiscal_routes

#endif  // KORVANA_API_FISCAL_ROUTES_ACTIVITY_HOOK_H_
