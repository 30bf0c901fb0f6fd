// Small readers and answers shared by the fiscal route handlers.
//
// Plain functions over plain values: no state, safe from any thread.
#ifndef KORVANA_API_FISCAL_ROUTES_ROUTE_VALUES_H_
#define KORVANA_API_FISCAL_ROUTES_ROUTE_VALUES_H_

#include <string>

#include "core/config/json.h"
#include "core/http/app.h"

namespace korvana::fiscal_routes {

// A request value as text: a text as it is, null as "", anything else (a
// whole number, say) by its JSON text.
inline std::string AsText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// The text of body[key]; "" when the body is no object or has no such key.
inline std::string Field(const Json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it == body.end() ? std::string() : AsText(*it);
}

// The longest transaction id (documentId) a route takes; a front end's ids are
// UUIDs or short keys, and each one is stored with its pending result.
inline constexpr size_t kMaxTransactionId = 128;

// {"status": "error", "message": message} with the given status.
inline http::Response ErrorAnswer(int status, const std::string& message) {
  return http::Response::Json({{"status", "error"}, {"message", message}}, status);
}

}  // namespace korvana::fiscal_routes

#endif  // KORVANA_API_FISCAL_ROUTES_ROUTE_VALUES_H_
