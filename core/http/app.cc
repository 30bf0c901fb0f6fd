#include "core/http/app.h"
#include "core/http/header_text.h"

#include "core/http/connection_server.h"
#include "core/http/origins.h"
#include "toolkit/digest.h"

#include <httplib.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace korvana::http {
namespace {

std::string random_token() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("RAND_bytes failed");
  return nfe::HexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// Equal texts, in time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

struct App::Impl {
  explicit Impl(Limits limits) : server(limits) {}
  ConnectionServer server;
  struct Entry {
    Handler handler;
    size_t max_body;
  };
  // path -> method -> route; written before the server starts, read-only after.
  std::map<std::string, std::map<std::string, Entry>> routes;
  std::set<std::pair<std::string, std::string>> station_routes;  // (method, path)
  std::set<std::pair<std::string, std::string>> page_routes;     // (method, path)
  AuthorizedOrigins* origins = nullptr;
  const std::string token = random_token();
  std::atomic<int> port{0};

  std::string home() const { return "http://localhost:" + std::to_string(port.load()) + "/"; }

  bool host_allowed(const std::string& host) const {
    const std::string h = ascii_lower(host), p = ":" + std::to_string(port.load());
    return h == "127.0.0.1" || h == "localhost" || h == "127.0.0.1" + p || h == "localhost" + p;
  }
  bool own_origin(const std::string& origin) const {
    const std::string p = ":" + std::to_string(port.load());
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
  }
  // The page a request came from, when the browser said: Origin, else Referer.
  std::string sender_origin(const httplib::Request& req) const {
    std::string origin = req.get_header_value("Origin");
    if (!origin.empty()) return origin;
    std::string referer = req.get_header_value("Referer");
    size_t slash = referer.find('/', referer.find("://") == std::string::npos
                                         ? std::string::npos
                                         : referer.find("://") + 3);
    return slash == std::string::npos ? referer : referer.substr(0, slash);
  }

  size_t limit_for(const std::string& method, const std::string& path) const {
    auto p = routes.find(path);
    if (p == routes.end()) return kDefaultBodyBytes;
    auto m = p->second.find(method);
    return m == p->second.end() ? kDefaultBodyBytes : m->second.max_body;
  }

  // Decides before the body is read; true when the request goes on to routing.
  bool admit(const httplib::Request& req, httplib::Response& res) {
    return admit_sender(req, res) && admit_body(req, res);
  }

  bool admit_sender(const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req.get_header_value("Host"))) return refuse(res, 421, "");
    const bool preflight = req.method == "OPTIONS";
    std::string asked_method =
        preflight ? req.get_header_value("Access-Control-Request-Method") : req.method;
    if (asked_method == "HEAD") asked_method = "GET";  // served by the GET route
    if (station_routes.count({asked_method, req.path})) {
      const std::string from = sender_origin(req);
      if (preflight || !own_origin(from) ||
          !same_secret(req.get_header_value(kPageTokenHeader), token))
        return refuse(res, 403, "Esta ação só pode ser feita na página inicial do agente, " +
                                    home() + ", aberta nesta estação.");
      return true;
    }
    // The agent's own pages are never shared with other sites.
    const bool shared = !page_routes.count({asked_method, req.path});
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && !own_origin(origin)) {
      if (!origins || !origins->allowed(origin)) {
        if (origins) origins->note_refused(origin);
        res.status = 403;
        res.set_content(dumps_ascii(Json{{"status", "error"}, {"error", refusal_text(origin)}}),
                        "application/json");
        ConnectionServer::close_after_answer();
        return false;
      }
      if (shared) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
      }
    }
    if (preflight && !shared) return refuse(res, 403, "");
    if (preflight) {
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      std::string asked = req.get_header_value("Access-Control-Request-Headers");
      res.set_header("Access-Control-Allow-Headers", asked.empty() ? "Content-Type" : asked);
      res.set_header("Access-Control-Max-Age", "600");
      if (ascii_lower(req.get_header_value("Access-Control-Request-Private-Network")) == "true")
        res.set_header("Access-Control-Allow-Private-Network", "true");
      return false;
    }
    return true;
  }

  // The body's size against the route's limit and the shared budget, from
  // Content-Length, before a byte of it is read. A chunked body is checked as
  // it is read (dispatch_with_body).
  bool admit_body(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Content-Length")) return true;
    const std::string text = req.get_header_value("Content-Length");
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
      return refuse(res, 400, "Content-Length inválido.");
    const size_t length = std::stoull(text);
    if (length == 0) return true;
    if (length > limit_for(req.method, req.path)) return refuse(res, 413, "");
    if (length > kUnbudgetedBodyBytes && !server.reserve_body(length)) return refuse_busy(res);
    return true;
  }

  static bool refuse_busy(httplib::Response& res) {
    res.set_header("Retry-After", "1");
    return refuse(res, 503, "");
  }

  std::string refusal_text(const std::string& origin) const {
    if (!normalize_origin(origin))
      return "A origem " + origin +
             " não pode usar o agente Korvana: só páginas de um endereço http ou https "
             "autorizado nesta estação podem.";
    return "A origem " + origin +
           " não está autorizada a usar o agente Korvana desta estação. Autorize-a na página "
           "inicial do agente, " + home() + ", aberta nesta estação, ou com o comando "
           "\"Korvana --allow-origin " + origin + "\".";
  }

  static bool refuse(httplib::Response& res, int status, const std::string& detail) {
    page(res, status, detail);
    ConnectionServer::close_after_answer();
    return false;
  }

  void dispatch(const httplib::Request& req, httplib::Response& res, std::string body) {
    auto path_it = routes.find(req.path);
    if (path_it == routes.end()) return page(res, 404);
    auto method_it = path_it->second.find(req.method);
    if (method_it == path_it->second.end()) {
      std::string allow;
      for (const auto& [m, e] : path_it->second) allow += (allow.empty() ? "" : ", ") + m;
      res.set_header("Allow", allow + ", OPTIONS");
      return page(res, 405);
    }
    std::multimap<std::string, std::string> headers(req.headers.begin(), req.headers.end());
    Request request(req.method, req.path, std::move(body), std::move(headers),
                    server.current_share());
    try {
      Response out = method_it->second.handler(request);
      res.status = out.status;
      res.set_content(out.body, out.content_type.c_str());
      if (!out.content_security_policy.empty()) {
        res.headers.erase("Content-Security-Policy");
        res.set_header("Content-Security-Policy",
                       out.content_security_policy + "; " + kNoFramingPolicy);
      }
    } catch (const BodyRejected& e) {
      if (e.status() == 503) res.set_header("Retry-After", "1");
      page(res, e.status(), e.detail());
    } catch (const std::exception& e) {
      spdlog::error("Exception on {} {}: {}", req.method, req.path, e.what());
      page(res, 500);
    } catch (...) {
      spdlog::error("Exception on {} {}: unknown failure", req.method, req.path);
      page(res, 500);
    }
  }

  // A request with a body: read it up to the route's limit. A Content-Length
  // was checked and reserved in admit_body; a chunked body takes its share of
  // the budget as it comes.
  void dispatch_with_body(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
    // Declared first, so it runs last: the body is gone by then.
    const ReleaseBody release{server};
    const size_t limit = limit_for(req.method, req.path);
    const bool sized = req.has_header("Content-Length");
    std::string body;
    if (sized) body.reserve(std::stoull(req.get_header_value("Content-Length")));
    bool too_large = false, busy = false;
    bool read = reader([&](const char* data, size_t n) {
      if (body.size() + n > limit) {
        too_large = true;
        return false;
      }
      // Past the first kUnbudgetedBodyBytes, each byte as it comes.
      const size_t after = body.size() + n, unbudgeted = kUnbudgetedBodyBytes;
      const size_t charge = after <= unbudgeted ? 0 : after - std::max(body.size(), unbudgeted);
      if (!sized && charge > 0 && !server.reserve_body(charge)) {
        busy = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    ConnectionServer::body_read();
    if (!read) {
      ConnectionServer::close_after_answer();
      res.set_header("Connection", "close");
      if (busy) {
        res.set_header("Retry-After", "1");
        return page(res, 503);
      }
      return page(res, too_large || res.status == 413 ? 413 : 400);
    }
    dispatch(req, res, std::move(body));
  }

  // Gives the request's share of the body budget back when it goes, before
  // the answer is written.
  struct ReleaseBody {
    ConnectionServer& server;
    ~ReleaseBody() { server.release_body(); }
  };

  static void page(httplib::Response& res, int status, const std::string& detail = "") {
    res.status = status;
    res.set_content(error_page(status, detail), "text/html; charset=utf-8");
  }
};

App::App(Limits limits) : impl_(std::make_unique<Impl>(limits)) {
  auto& s = impl_->server;
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let
  // a second agent bind the same port and take part of the connections. On
  // Windows SO_REUSEADDR would let any program take the port over; there the
  // socket is exclusive instead (SO_EXCLUSIVEADDRUSE).
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof yes);
#else
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
#endif
  });
  s.set_payload_max_length(kMaxBodyBytes);
  // No answer of the agent may be shown inside another site's frame.
  s.set_default_headers({{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", kNoFramingPolicy}});
  s.set_read_timeout(10, 0);
  // An answer's headers and body are two writes: without this, Nagle's
  // algorithm holds the body until the client's delayed ACK (about 40 ms).
  s.set_tcp_nodelay(true);
  // A front end keeps one connection for its sales: the library's defaults
  // (5 requests, 5 s idle) would tear it down every few sales.
  s.set_keep_alive_max_count(kKeepAliveMaxRequests);
  s.set_keep_alive_timeout(kKeepAliveIdleSeconds);
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    ConnectionServer::body_read();
    // The library keeps req.body until the answer is written: its share comes
    // back then.
    impl_->dispatch(req, res, req.body);
  };
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    impl_->dispatch_with_body(req, res, reader);
  };
  s.Get(".*", plain);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  s.Patch(".*", with_body);
  s.Delete(".*", with_body);
  s.Delete(".*", plain);
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return impl_->admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                  : httplib::Server::HandlerResponse::Handled;
  });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) Impl::page(res, res.status);
  });
  s.set_exception_handler([](const httplib::Request& req, httplib::Response& res,
                             std::exception_ptr) {
    spdlog::error("Exception on {} {}", req.method, req.path);
    Impl::page(res, 500);
  });
}

App::~App() { stop(); }

void App::route(const std::string& method, const std::string& path, Handler handler,
                size_t max_body) {
  if (max_body > kMaxBodyBytes) throw std::logic_error("body limit over kMaxBodyBytes: " + path);
  impl_->routes[path][method] = Impl::Entry{std::move(handler), max_body};
}

void App::station_route(const std::string& method, const std::string& path, Handler handler,
                       size_t max_body) {
  impl_->station_routes.insert({method, path});
  route(method, path, std::move(handler), max_body);
}

void App::page_route(const std::string& method, const std::string& path, Handler handler) {
  impl_->page_routes.insert({method, path});
  route(method, path, std::move(handler));
}

void App::set_body_limit(const std::string& method, const std::string& path, size_t max_body) {
  auto p = impl_->routes.find(path);
  if (p == impl_->routes.end() || !p->second.count(method))
    throw std::logic_error("no route " + method + " " + path);
  if (max_body > kMaxBodyBytes) throw std::logic_error("body limit over kMaxBodyBytes: " + path);
  p->second[method].max_body = max_body;
}

void App::set_body_limits(std::initializer_list<BodyLimit> limits) {
  for (const BodyLimit& l : limits) set_body_limit(l.method, l.path, l.max_body);
}

size_t App::body_limit(const std::string& method, const std::string& path) const {
  return impl_->limit_for(method, path);
}

std::vector<std::pair<std::string, std::string>> App::routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [path, methods] : impl_->routes)
    for (const auto& entry : methods) out.emplace_back(entry.first, path);
  return out;
}

void App::set_origins(AuthorizedOrigins* origins) { impl_->origins = origins; }

const std::string& App::page_token() const { return impl_->token; }

Status App::listen(const std::string& host, int port) {
  const std::string address = host + ":" + std::to_string(port);
  if (!impl_->server.bind_to_port(host, port))
    return Status::IOError("não foi possível escutar em " + address);
  impl_->port = port;
  impl_->server.apply_backlog();
  if (!impl_->server.listen_after_bind())
    return Status::IOError("o servidor deixou de escutar em " + address);
  return Status::OK();
}

int App::bind_to_any_port(const std::string& host) {
  int port = impl_->server.bind_to_any_port(host);
  if (port > 0) {
    impl_->port = port;
    impl_->server.apply_backlog();
  }
  return port;
}

bool App::listen_after_bind() { return impl_->server.listen_after_bind(); }

void App::stop() {
  if (impl_->server.is_running()) impl_->server.stop();
}

bool App::is_running() const { return impl_->server.is_running(); }

size_t App::bodies_in_flight() const { return impl_->server.bodies_in_flight(); }

}  // namespace korvana::http
