#include "core/http/app.h"

#include "core/http/thread_per_connection.h"

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace korvana::http {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool IsJsonContentType(const std::string& content_type) {
  std::string media = Lower(Trim(content_type.substr(0, content_type.find(';'))));
  if (media == "application/json") return true;
  return media.rfind("application/", 0) == 0 && media.size() > 5 &&
         media.compare(media.size() - 5, 5, "+json") == 0;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

const char* Explanation(int status) {
  switch (status) {
    case 400: return "The request body is not well-formed JSON.";
    case 404: return "The requested URL was not found on this server.";
    case 405: return "The method is not allowed for the requested URL.";
    case 413: return "The request body is larger than this server accepts.";
    case 415: return "The request body must be JSON (Content-Type: application/json).";
    case 500: return "The server encountered an internal error and could not complete your request.";
    default: return "The request could not be completed.";
  }
}

void SetCorsHeaders(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Vary", "Origin");
  (void)req;
}

}  // namespace

std::string ErrorPage(int status) {
  std::string code = std::to_string(status);
  return "<!doctype html>\n<html lang=en>\n<title>" + code + " " + ReasonPhrase(status) +
         "</title>\n<h1>" + ReasonPhrase(status) + "</h1>\n<p>" + Explanation(status) + "</p>\n";
}

Request::Request(std::string method, std::string path, std::string body,
                 std::multimap<std::string, std::string> headers)
    : method_(std::move(method)),
      path_(std::move(path)),
      body_(std::move(body)),
      headers_(std::move(headers)) {}

std::string Request::header(const std::string& name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers_)
    if (Lower(k) == want) return v;
  return "";
}

Json Request::json() const {
  if (!IsJsonContentType(header("Content-Type")))
    throw BodyRejected(415, "content type is not JSON");
  Json value = Json::parse(body_, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) throw BodyRejected(400, "malformed JSON body");
  return value;
}

Response Response::Json(const korvana::Json& value, int status) {
  Response r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, korvana::Json::error_handler_t::replace);
  return r;
}

Response Response::Html(std::string page, int status) {
  Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(page);
  return r;
}

struct App::Impl {
  httplib::Server server;
  // path -> method -> handler; written before the server starts, read-only after.
  std::map<std::string, std::map<std::string, Handler>> routes;

  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    if (req.method == "OPTIONS") {
      // Preflight: answered here, never by a route.
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      std::string asked = req.get_header_value("Access-Control-Request-Headers");
      res.set_header("Access-Control-Allow-Headers", asked.empty() ? "Content-Type" : asked);
      res.set_header("Access-Control-Max-Age", "600");
      if (Lower(req.get_header_value("Access-Control-Request-Private-Network")) == "true")
        res.set_header("Access-Control-Allow-Private-Network", "true");
      return;
    }
    auto path_it = routes.find(req.path);
    if (path_it == routes.end()) return Page(res, 404);
    auto method_it = path_it->second.find(req.method);
    if (method_it == path_it->second.end()) {
      std::string allow;
      for (const auto& [m, h] : path_it->second) allow += (allow.empty() ? "" : ", ") + m;
      res.set_header("Allow", allow + ", OPTIONS");
      return Page(res, 405);
    }
    std::multimap<std::string, std::string> headers(req.headers.begin(), req.headers.end());
    Request request(req.method, req.path, req.body, std::move(headers));
    try {
      Response out = method_it->second(request);
      res.status = out.status;
      res.set_content(out.body, out.content_type.c_str());
    } catch (const BodyRejected& e) {
      Page(res, e.status());
    } catch (const std::exception& e) {
      spdlog::error("Exception on {} {}: {}", req.method, req.path, e.what());
      Page(res, 500);
    } catch (...) {
      spdlog::error("Exception on {} {}: unknown failure", req.method, req.path);
      Page(res, 500);
    }
  }

  static void Page(httplib::Response& res, int status) {
    res.status = status;
    res.set_content(ErrorPage(status), "text/html; charset=utf-8");
  }
};

App::App() : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  s.new_task_queue = [] { return new ThreadPerConnection; };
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
  // An answer's headers and body are two writes: without this, Nagle's
  // algorithm holds the body until the client's delayed ACK (about 40 ms).
  s.set_tcp_nodelay(true);
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->Dispatch(req, res);
  };
  s.Get(".*", dispatch);
  s.Post(".*", dispatch);
  s.Put(".*", dispatch);
  s.Patch(".*", dispatch);
  s.Delete(".*", dispatch);
  s.Options(".*", dispatch);
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) Impl::Page(res, res.status);
  });
  s.set_exception_handler([](const httplib::Request& req, httplib::Response& res,
                             std::exception_ptr) {
    spdlog::error("Exception on {} {}", req.method, req.path);
    Impl::Page(res, 500);
  });
  s.set_post_routing_handler(SetCorsHeaders);
}

App::~App() { Stop(); }

void App::Route(const std::string& method, const std::string& path, Handler handler) {
  impl_->routes[path][method] = std::move(handler);
}

bool App::Listen(const std::string& host, int port, std::string* error) {
  if (!impl_->server.bind_to_port(host, port)) {
    if (error) *error = "não foi possível escutar em " + host + ":" + std::to_string(port);
    return false;
  }
  return impl_->server.listen_after_bind();
}

int App::BindToAnyPort(const std::string& host) { return impl_->server.bind_to_any_port(host); }

bool App::ListenAfterBind() { return impl_->server.listen_after_bind(); }

void App::Stop() {
  if (impl_->server.is_running()) impl_->server.stop();
}

bool App::IsRunning() const { return impl_->server.is_running(); }

}  // namespace korvana::http
