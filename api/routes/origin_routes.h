// The home page's two actions on the station's authorized web origins
// (StationParts::authorized_origins()), "POST /origens/autorizar" and
// "POST /origens/remover" with {"origin": "https://..."}.
//
// Both are station routes (http::App::station_route): only the agent's own home
// page, opened on the station, can call them; they answer
// {"status": "ok", "origins": [...]} or 400 with {"status": "error", "error"}.
// `origins` must outlive `app`.
#ifndef KORVANA_API_ROUTES_ORIGIN_ROUTES_H_
#define KORVANA_API_ROUTES_ORIGIN_ROUTES_H_

#include "core/http/app.h"
#include "core/http/origins.h"

namespace korvana::routes {

void register_origin_routes(http::App& app, http::AuthorizedOrigins& origins);

}  // namespace korvana::routes

#endif  // KORVANA_API_ROUTES_ORIGIN_ROUTES_H_
