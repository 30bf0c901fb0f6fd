// "GET /openapi.json": the API's OpenAPI 3.1 document (docs/openapi.json of
// the resource directory), read at every request so that it is always the
// file installed beside the agent. An ordinary route: the HTTP layer's
// origin rules, CORS and framing headers apply to it as to every answer.
#include <string>

#include "api/routes/routes.h"
#include "core/config/config.h"
#include "port/env.h"

namespace korvana::routes {

void register_openapi_routes(http::App& app, StationParts& parts) {
  app.route("GET", "/openapi.json", [&parts](const http::Request&) {
    std::string text;
    Status s = parts.env()->ReadFile(config::resource_path(kOpenApiDocument).string(), &text);
    if (!s.ok()) {
      return http::Response::json(
          {{"status", "error"}, {"message", "Documento da API indisponível: " + s.message()}}, 500);
    }
    http::Response answer;
    answer.body = std::move(text);  // the file's own bytes, application/json
    return answer;
  });
}

}  // namespace korvana::routes
