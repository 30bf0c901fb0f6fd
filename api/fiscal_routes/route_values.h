// Limits and answers shared by the fiscal route handlers (request values are
// read with core/config/request_values.h).
//
// Plain functions over plain values: no state, safe from any thread.
#ifndef KORVANA_API_FISCAL_ROUTES_ROUTE_VALUES_H_
#define KORVANA_API_FISCAL_ROUTES_ROUTE_VALUES_H_

#include <string>

#include "core/config/json.h"
#include "core/config/request_values.h"
#include "core/http/app.h"

namespace korvana::fiscal_routes {

// The longest transaction id (documentId) a route takes; a front end's ids are
// UUIDs or short keys, and each one is stored with its pending result.
inline constexpr size_t kMaxTransactionId = 128;

// {"status": "error", "message": message} with the given status.
inline http::Response error_answer(int status, const std::string& message) {
  return http::Response::json({{"status", "error"}, {"message", message}}, status);
}

}  // namespace korvana::fiscal_routes

#endif  // KORVANA_API_FISCAL_ROUTES_ROUTE_VALUES_H_
