// The agent's HTTP layer: a small router over cpp-httplib with the rules every
// route relies on.
//
//  - Bound to one address (127.0.0.1 for the agent), plain HTTP, served only
//    to the Host names 127.0.0.1 and localhost (with or without the bound
//    port); another Host (a DNS rebinding page) is answered 421.
//  - Connections as ConnectionServer handles them (a thread each, a cap, a
//    deadline for the request headers).
//  - Request::json() refuses a body whose content type is not JSON (415) or
//    which is not well-formed JSON, an empty body included (400); the route
//    stops there and the client gets this layer's error page.
//  - A path no route serves is 404; a served path asked with a method its route
//    does not take is 405.
//  - An exception that escapes a route is answered 500 with a generic page and
//    logged; the server goes on serving.
//  - A request with an Origin header is served only when the origin is the
//    agent's own (its home page) or one of the AuthorizedOrigins; any other is
//    answered 403 with a message naming the origin and where to authorize it,
//    and noted as asked. CORS and Private Network Access headers go to
//    authorized origins only; preflights are answered here and never reach a
//    route. Requests without Origin (local programs) are served.
//  - Station routes (station_route) answer only the agent's own pages: same
//    Origin (or Referer when there is no Origin) and the page token in the
//    kPageTokenHeader header. Page routes (page_route: the home page) are
//    served as ordinary routes are, but neither kind is ever answered with
//    CORS headers, so no other site can read the page or its token.
//  - Every answer forbids framing: X-Frame-Options: DENY and the
//    Content-Security-Policy kNoFramingPolicy (joined to a page's own policy,
//    Response::content_security_policy, when it has one).
//  - Each route has a body limit (kDefaultBodyBytes unless registered with
//    another, at most kMaxBodyBytes). A Content-Length over it is refused 413
//    before the body is read; a chunked body is counted as it is read and
//    refused 413 past it. Bodies over kUnbudgetedBodyBytes share the
//    server's budget (its BodyBudget of Limits::body_budget bytes): a
//    Content-Length the budget cannot hold now is answered 503 at once, a
//    chunked body that outgrows it 503 as well; each of these closes the
//    connection. Request::json() charges twice the body more while the route
//    holds the request (the parsed value and the parser's buffer), and
//    answers 503 when that does not fit. A request's share comes back as soon
//    as its route has returned, before its answer is written: a client that
//    sends one large body after another never finds its own earlier body
//    still counted. JSON nested deeper than kMaxJsonDepth is refused 400.
//  - Keep-alive: a connection serves up to kKeepAliveMaxRequests requests and
//    stays open while idle for up to kKeepAliveIdleSeconds.
//
// Ownership and threads: App owns its routes and its server. Register routes
// before Listen*(); handlers are then called concurrently from request threads
// and must be thread-safe. stop() may be called from any thread; it waits for
// the requests in progress to end.
#ifndef KORVANA_CORE_HTTP_APP_H_
#define KORVANA_CORE_HTTP_APP_H_

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/config/json.h"
#include "core/http/connection_server.h"
#include "port/status.h"

namespace korvana::http {

inline constexpr size_t kMaxBodyBytes = 64u * 1024 * 1024;
inline constexpr size_t kDefaultBodyBytes = 1024u * 1024;
// Bodies up to this size are not charged to the body budget: 256
// connections of them hold 16 MiB at most.
inline constexpr size_t kUnbudgetedBodyBytes = 64u * 1024;
inline constexpr size_t kKeepAliveMaxRequests = 10000;
inline constexpr int kKeepAliveIdleSeconds = 60;
inline constexpr size_t kMaxJsonDepth = 64;
inline constexpr const char* kPageTokenHeader = "X-Korvana-Token";
inline constexpr const char* kNoFramingPolicy = "frame-ancestors 'none'";

class AuthorizedOrigins;
class BodyShare;

// Thrown by Request::json(); turned into the layer's error page by App.
class BodyRejected : public std::runtime_error {
 public:
  // `detail`, when given, is what the error page says instead of its usual text.
  BodyRejected(int status, const std::string& why, std::string detail = "")
      : std::runtime_error(why), status_(status), detail_(std::move(detail)) {}
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }

 private:
  int status_;
  std::string detail_;
};

class Request {
 public:
  // `share`: the request's share of its server's body budget, which json()
  // charges; null (a request made outside a server) charges nothing.
  Request(std::string method, std::string path, std::string body,
          std::multimap<std::string, std::string> headers, BodyShare* share = nullptr);

  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }
  const std::string& body() const { return body_; }
  // Case-insensitive header lookup; "" when absent.
  std::string header(const std::string& name) const;

  // The body as JSON (any JSON value). Throws BodyRejected(415) when the
  // content type is not application/json (or +json), BodyRejected(400) when the
  // body is not well-formed JSON or is nested deeper than kMaxJsonDepth,
  // BodyRejected(503) when the body budget cannot hold its parsing.
  Json json() const;

 private:
  std::string method_, path_, body_;
  std::multimap<std::string, std::string> headers_;
  BodyShare* share_;
  mutable bool parse_charged_ = false;  // json() took its share of the budget
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // A page's own Content-Security-Policy ("default-src 'none'; ..."), sent
  // with kNoFramingPolicy added; empty for kNoFramingPolicy alone.
  std::string content_security_policy;

  static Response json(const korvana::Json& value, int status = 200);
  static Response html(std::string page, int status = 200);
};

using Handler = std::function<Response(const Request&)>;

// One row of a route group's table of body limits (App::set_body_limits).
struct BodyLimit {
  const char* method;
  const char* path;
  size_t max_body;
};

class App {
 public:
  explicit App(Limits limits = Limits());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers the handler of one method ("GET", "POST", ...) on one exact
  // path, taking bodies of up to `max_body` bytes (at most kMaxBodyBytes).
  void route(const std::string& method, const std::string& path, Handler handler,
             size_t max_body = kDefaultBodyBytes);
  // The same, for an action of the agent's own pages (see above).
  void station_route(const std::string& method, const std::string& path, Handler handler,
                    size_t max_body = kDefaultBodyBytes);
  // The same, for a page of the agent's own (never answered with CORS).
  void page_route(const std::string& method, const std::string& path, Handler handler);
  // Changes the body limit of a registered route. Throws std::logic_error for
  // a route not registered or a limit over kMaxBodyBytes.
  void set_body_limit(const std::string& method, const std::string& path, size_t max_body);
  // The same for each row of `limits`, in order.
  void set_body_limits(std::initializer_list<BodyLimit> limits);
  // The body limit of a route (kDefaultBodyBytes for one not registered).
  size_t body_limit(const std::string& method, const std::string& path) const;
  // Every registered route as {method, path}, sorted by path, then method.
  std::vector<std::pair<std::string, std::string>> routes() const;

  // The origins allowed besides the agent's own; none when never set. Not
  // owned; set before Listen*(), it must outlive the App.
  void set_origins(AuthorizedOrigins* origins);

  // The secret the agent's pages send back with station actions: made when the
  // App is built, never written anywhere but into those pages.
  const std::string& page_token() const;

  // Binds host:port and serves until stop(). IOError when the address cannot
  // be bound (or the server could not go on listening).
  Status listen(const std::string& host, int port);

  // Binds host on a free port, returns it (or -1); then call listen_after_bind().
  int bind_to_any_port(const std::string& host);
  bool listen_after_bind();

  void stop();
  bool is_running() const;

  // Body bytes the server's requests hold now of its body budget
  // (Limits::body_budget).
  size_t bodies_in_flight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The page this layer answers with for its own errors (400, 403, 404, 405, 413,
// 415, 421, 500, 503); `detail`, when given, replaces the usual explanation.
std::string error_page(int status, const std::string& detail = "");

}  // namespace korvana::http

#endif  // KORVANA_CORE_HTTP_APP_H_
