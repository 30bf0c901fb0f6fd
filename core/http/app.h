// The agent's HTTP layer: a small router over cpp-httplib with the rules every
// route relies on.
//
//  - Bound to one address (127.0.0.1 for the agent), plain HTTP.
//  - Each request runs on a thread of its own (no pool: a slow SEFAZ call never
//    holds up another request).
//  - Request::json() refuses a body whose content type is not JSON (415) or
//    which is not well-formed JSON, an empty body included (400); the route
//    stops there and the client gets this layer's error page.
//  - A path no route serves is 404; a served path asked with a method its route
//    does not take is 405.
//  - An exception that escapes a route is answered 500 with a generic page and
//    logged; the server goes on serving.
//  - Cross-origin requests are allowed from every origin; preflights (with the
//    Private Network Access request header too) are answered here and never
//    reach a route.
//  - Request bodies are capped at kMaxBodyBytes; a larger one is refused 413.
//  - Keep-alive: a connection serves up to kKeepAliveMaxRequests requests and
//    stays open while idle for up to kKeepAliveIdleSeconds.
//
// Ownership and threads: App owns its routes and its server. Register routes
// before Listen*(); handlers are then called concurrently from request threads
// and must be thread-safe. Stop() may be called from any thread; it waits for
// the requests in progress to end.
#ifndef KORVANA_CORE_HTTP_APP_H_
#define KORVANA_CORE_HTTP_APP_H_

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/config/json.h"

namespace korvana::http {

inline constexpr size_t kMaxBodyBytes = 64u * 1024 * 1024;
inline constexpr size_t kKeepAliveMaxRequests = 10000;
inline constexpr int kKeepAliveIdleSeconds = 60;

// Thrown by Request::json(); turned into the layer's error page by App.
class BodyRejected : public std::runtime_error {
 public:
  BodyRejected(int status, const std::string& why) : std::runtime_error(why), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

class Request {
 public:
  Request(std::string method, std::string path, std::string body,
          std::multimap<std::string, std::string> headers);

  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }
  const std::string& body() const { return body_; }
  // Case-insensitive header lookup; "" when absent.
  std::string header(const std::string& name) const;

  // The body as JSON (any JSON value). Throws BodyRejected(415) when the
  // content type is not application/json (or +json), BodyRejected(400) when the
  // body is not well-formed JSON.
  Json json() const;

 private:
  std::string method_, path_, body_;
  std::multimap<std::string, std::string> headers_;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;

  static Response Json(const korvana::Json& value, int status = 200);
  static Response Html(std::string page, int status = 200);
};

using Handler = std::function<Response(const Request&)>;

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers the handler of one method ("GET", "POST", ...) on one exact path.
  void Route(const std::string& method, const std::string& path, Handler handler);

  // Binds host:port and serves until Stop(). Returns false (with the reason in
  // *error) when the address cannot be bound.
  bool Listen(const std::string& host, int port, std::string* error);

  // Binds host on a free port, returns it (or -1); then call ListenAfterBind().
  int BindToAnyPort(const std::string& host);
  bool ListenAfterBind();

  void Stop();
  bool IsRunning() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The page this layer answers with for its own errors (400, 404, 405, 413, 415, 500).
std::string ErrorPage(int status);

}  // namespace korvana::http

#endif  // KORVANA_CORE_HTTP_APP_H_
