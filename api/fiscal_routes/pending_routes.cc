// "GET /api/fiscal/pending" and "POST /api/fiscal/pending/ack". Neither
// explains a failure of the store: a file that cannot be read or written, or
// is not a JSON object, is answered with the HTTP layer's 500 page and
// logged (status_answer.h).
#include "api/fiscal_routes/fiscal_routes.h"
#include "api/fiscal_routes/route_values.h"
#include "api/fiscal_routes/status_answer.h"
#include "core/store/pending_store.h"

namespace korvana::fiscal_routes {

namespace {

http::Response get_pending(store::PendingStore& pending, const http::Request& request) {
  StatusOr<Json> pendencias = pending.ler_pendencias();
  if (!pendencias.ok()) return failure_page(request, pendencias.status());
  return http::Response::json(*pendencias);
}

http::Response ack_pending(store::PendingStore& pending, const http::Request& request) {
  const Json body = request.json();
  if (body.is_object()) {
    auto id = body.find("documentId");
    if (id != body.end() && id->is_string()) {
      if (id->get_ref<const std::string&>().size() > kMaxTransactionId)
        return error_answer(400, "documentId longo demais.");
      StatusOr<bool> removed = pending.remover_pendencia(id->get<std::string>());
      if (!removed.ok()) return failure_page(request, removed.status());
    }
  }
  return http::Response::json({{"status", "ok"}});
}

}  // namespace

void register_pending_routes(http::App& app, FiscalParts& fiscal) {
  store::PendingStore& pending = fiscal.pending_store();
  app.route("GET", "/api/fiscal/pending",
            [&pending](const http::Request& r) { return get_pending(pending, r); });
  app.route("POST", "/api/fiscal/pending/ack",
            [&pending](const http::Request& r) { return ack_pending(pending, r); });
}

}  // namespace korvana::fiscal_routes
