// "POST /configurar-update": gives the update checker its location.
#include "api/routes/routes.h"

namespace korvana::routes {

void register_update_routes(http::App& app, StationParts& parts) {
  app.route("POST", "/configurar-update", [&parts](const http::Request& req) {
    Json body = req.json();
    const Json* url = nullptr;
    if (body.is_object()) {
      auto it = body.find("update_url");
      // Points into `body`, which must outlive it; an absent key or a non-object body leaves it
      // null.
      if (it != body.end()) url = &*it;
    }
    if (!url || !url->is_string() || url->get_ref<const std::string&>().empty()) {
      return http::Response::json(
          Json{{"status", "error"}, {"error", "URL de atualização não informada"}}, 400);
    }
    // The 200 says only that the checker was given the location, not that a check succeeded: an
    // unreachable address is answered the same way.
    parts.update_manager().iniciar_verificacao(url->get<std::string>());
    return http::Response::json(Json{{"status", "ok"}});
  });
}

}  // namespace korvana::routes
