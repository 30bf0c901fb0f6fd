// "GET /api/fiscal/pending" and "POST /api/fiscal/pending/ack". Neither
// catches a failure of the store: a file that cannot be read or written, or
// is not a JSON object, is the HTTP layer's 500.
#include "api/fiscal_routes/fiscal_routes.h"
#include "api/fiscal_routes/pending_store.h"
#include "api/fiscal_routes/route_values.h"

namespace korvana::fiscal_routes {

namespace {

http::Response get_pending(const http::Request&) {
  return http::Response::Json(pending_store().ler_pendencias());
}

http::Response ack_pending(const http::Request& request) {
  const Json body = request.json();
  if (body.is_object()) {
    auto id = body.find("documentId");
    if (id != body.end() && id->is_string()) {
      if (id->get_ref<const std::string&>().size() > kMaxTransactionId)
        return error_answer(400, "documentId longo demais.");
      pending_store().remover_pendencia(id->get<std::string>());
    }
  }
  return http::Response::Json({{"status", "ok"}});
}

}  // namespace

void register_pending_routes(http::App& app) {
  app.Route("GET", "/api/fiscal/pending", get_pending);
  app.Route("POST", "/api/fiscal/pending/ack", ack_pending);
}

}  // namespace korvana::fiscal_routes
