// The parts of the HTTP layer that a route sees: its Request and Response,
// and the layer's own error pages.
#include <algorithm>
#include <string>

#include "core/http/app.h"
#include "core/http/header_text.h"
#include "core/http/connection_server.h"

namespace korvana::http {
namespace {

// Parameters such as "; charset=utf-8" are cut off first; with no ';', find() gives npos and
// substr keeps the whole text. "application/problem+json" passes by its suffix, "text/json" does
// not.
bool is_json_content_type(const std::string& content_type) {
  std::string media = ascii_lower(trim_space(content_type.substr(0, content_type.find(';'))));
  if (media == "application/json") return true;
  return media.rfind("application/", 0) == 0 && media.size() > 5 &&
         media.compare(media.size() - 5, 5, "+json") == 0;
}

// A status without a case gets generic text here and in explanation(), so 502 is titled "502
// Error"; a new status needs a case in both.
const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

const char* explanation(int status) {
  switch (status) {
    case 400: return "The request body is not well-formed JSON.";
    case 403: return "This request is not allowed from where it was sent.";
    case 404: return "The requested URL was not found on this server.";
    case 405: return "The method is not allowed for the requested URL.";
    case 413: return "The request body is larger than this server accepts.";
    case 415: return "The request body must be JSON (Content-Type: application/json).";
    case 421: return "This server answers only to the names 127.0.0.1 and localhost.";
    case 500: return "The server encountered an internal error and could not complete your request.";
    case 503: return "The server is busy; try again in a moment.";
    default: return "The request could not be completed.";
  }
}

// Reads only the input, one character at a time, so the '&' of an entity just written is not
// escaped again.
std::string escape_html(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Only `detail` is escaped, as the other parts are literals and a number; an empty one gives way
// to the status's explanation.
std::string error_page(int status, const std::string& detail) {
  std::string code = std::to_string(status);
  return "<!doctype html>\n<html lang=en>\n<title>" + code + " " + reason_phrase(status) +
         "</title>\n<h1>" + reason_phrase(status) + "</h1>\n<p>" +
         (detail.empty() ? std::string(explanation(status)) : escape_html(detail)) + "</p>\n";
}

Request::Request(std::string method, std::string path, std::string body,
                 std::multimap<std::string, std::string> headers, BodyShare* share)
    : method_(std::move(method)),
      path_(std::move(path)),
      body_(std::move(body)),
      headers_(std::move(headers)),
      share_(share) {}

// The map orders names by their bytes, so a lookup that ignores case has to walk the entries. The
// first match wins when a header repeats, and a missing header looks the same as an empty one.
std::string Request::header(const std::string& name) const {
  const std::string want = ascii_lower(name);
  for (const auto& [k, v] : headers_)
    if (ascii_lower(k) == want) return v;
  return "";
}

Json Request::json() const {
  // The refusals for type, depth and budget all come before any JSON value is built.
  if (!is_json_content_type(header("Content-Type")))
    throw BodyRejected(415, "content type is not JSON");
  if (json_nesting_depth(body_) > kMaxJsonDepth)
    throw BodyRejected(400, "JSON nested too deeply",
                       "O JSON do corpo tem mais de " + std::to_string(kMaxJsonDepth) +
                           " níveis de listas e objetos aninhados.");
  // The value and the parser's buffer: about twice the body again, charged
  // once per request (a route that reads the JSON twice holds one value at a
  // time).
  if (!parse_charged_ && body_.size() > kUnbudgetedBodyBytes) {
    // A refused reservation throws before the flag is set, so a later call tries again. Without a
    // share nothing is reserved.
    if (share_ && !share_->reserve(2 * body_.size()))
      throw BodyRejected(503, "no budget left to read the body's JSON");
    parse_charged_ = true;
  }
  // With exceptions off, bad syntax or an empty body yields a discarded value, which differs from
  // the valid body "null".
  Json value = Json::parse(body_, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) throw BodyRejected(400, "malformed JSON body");
  return value;
}

Response Response::json(const korvana::Json& value, int status) {
  Response r;
  r.status = status;
  // Invalid UTF-8 becomes U+FFFD; with the default handler dump() would throw on it.
  r.body = value.dump(-1, ' ', false, korvana::Json::error_handler_t::replace);
  return r;
}

// The page goes out as given, so whoever builds it must escape outside text, as error_page() does.
Response Response::html(std::string page, int status) {
  Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(page);
  return r;
}

}  // namespace korvana::http
