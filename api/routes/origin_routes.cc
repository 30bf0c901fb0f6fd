#include "api/routes/origin_routes.h"

#include <spdlog/spdlog.h>

namespace korvana::routes {

void register_origin_routes(http::App& app, http::AuthorizedOrigins& origins) {
  auto action = [&origins](bool allow) {
    return [&origins, allow](const http::Request& req) {
      const Json body = req.json();
      const Json* origin = body.is_object() && body.contains("origin") ? &body["origin"] : nullptr;
      if (!origin || !origin->is_string() || origin->get_ref<const std::string&>().size() > 300)
        return http::Response::json({{"status", "error"}, {"error", "Origem não informada"}}, 400);
      const std::string& text = origin->get_ref<const std::string&>();
      Status s = allow ? origins.authorize(text) : origins.remove(text);
      if (!s.ok())
        return http::Response::json({{"status", "error"}, {"error", s.message()}}, 400);
      spdlog::info("Origem {} {} na página inicial", text, allow ? "autorizada" : "removida");
      return http::Response::json({{"status", "ok"}, {"origins", origins.list()}});
    };
  };
  app.station_route("POST", "/origens/autorizar", action(true));
  app.station_route("POST", "/origens/remover", action(false));
}

}  // namespace korvana::routes
