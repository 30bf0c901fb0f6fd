// How the fiscal routes answer a failure of the stores (core/store): one
// mapping from a Status to an HTTP answer.
//
//   Status code        HTTP status
//   kInvalidArgument   400 (the request asked for something the store refuses)
//   any other          500 (a file that cannot be read or written, or holds
//                           what it should not)
//
// failure_answer: the body {"status": "error", "message": the Status's
// message}, the message exactly as the store wrote it. failure_page: the
// HTTP layer's own error page for the same status (http::error_page), for
// the routes whose failures are not explained to the caller (the pending
// results routes); the message goes to the log.
//
// Plain functions over values; safe from any thread.
#ifndef KORVANA_API_FISCAL_ROUTES_STATUS_ANSWER_H_
#define KORVANA_API_FISCAL_ROUTES_STATUS_ANSWER_H_

#include <spdlog/spdlog.h>

#include "api/fiscal_routes/route_values.h"
#include "core/http/app.h"
#include "port/status.h"

namespace korvana::fiscal_routes {

// The HTTP status of a failure `status` (not OK).
inline int http_status_of(const Status& status) {
  return status.IsInvalidArgument() ? 400 : 500;
}

inline http::Response failure_answer(const Status& status) {
  return error_answer(http_status_of(status), status.message());
}

inline http::Response failure_page(const http::Request& request, const Status& status) {
  spdlog::error("Falha em {} {}: {}", request.method(), request.path(), status.message());
  http::Response page;
  page.status = http_status_of(status);
  page.content_type = "text/html; charset=utf-8";
  page.body = http::error_page(page.status);
  return page;
}

}  // namespace korvana::fiscal_routes

#endif  // KORVANA_API_FISCAL_ROUTES_STATUS_ANSWER_H_
