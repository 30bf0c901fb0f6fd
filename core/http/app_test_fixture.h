// The fixture of the HTTP layer's tests: an App with a few routes (an echo,
// one that throws, a rendezvous of 8 requests, a station action, a page of
// the agent's own), served on
// loopback with authorized origins kept in memory; and a raw TCP client for
// requests written by hand.
//
// For app_test only; each test gets its own App and server, stopped in
// TearDown.
#ifndef KORVANA_CORE_HTTP_APP_TEST_FIXTURE_H_
#define KORVANA_CORE_HTTP_APP_TEST_FIXTURE_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/http/app.h"
#include "core/http/origins.h"
#include "port/env.h"
#include "tests/served_app.h"

namespace korvana::http {

// A TCP connection to 127.0.0.1:port for requests written by hand.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // The first line of the answer, as soon as it has come ("" if none).
  std::string read_status_line() {
    std::string out;
    char c;
    while (out.size() < 200 && ::recv(fd_, &c, 1, 0) == 1) {
      if (c == '\n') return out.substr(0, out.size() - (!out.empty() && out.back() == '\r'));
      out += c;
    }
    return "";
  }
  // Everything until the server closes (or the 15 s receive time-out).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.route("POST", "/echo", [this](const Request& r) {
      ++reached_;
      Json body = r.json();
      return Response::json({{"got", body}});
    });
    app_.route("GET", "/boom", [](const Request&) -> Response {
      throw std::runtime_error("internal detail");
    });
    // Answers "together" only once 8 requests are inside it at the same time.
    app_.route("GET", "/rendezvous", [this](const Request&) {
      std::unique_lock<std::mutex> l(mu_);
      ++inside_;
      cv_.notify_all();
      bool all = cv_.wait_for(l, std::chrono::seconds(20), [this] { return inside_ >= 8; });
      return Response::json(all ? "together" : "alone");
    });
    app_.station_route("POST", "/acao", [this](const Request&) {
      ++reached_;
      return Response::json("feito");
    });
    app_.page_route("GET", "/pagina", [](const Request&) {
      Response page = Response::html("<!doctype html><title>p</title><button>ok</button>");
      page.content_security_policy = "default-src 'none'";
      return page;
    });
    app_.set_origins(&origins_);
    served_ = std::make_unique<testing::ServedApp>(app_);
    port_ = served_->port();
  }
  void TearDown() override {
    served_.reset();
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", port_); }

  std::string own() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<Env> env_ = NewMemEnv();
  AuthorizedOrigins origins_{env_.get(), "allowed_origins.txt"};
  App app_;
  int port_ = 0;
  std::unique_ptr<testing::ServedApp> served_;
  std::atomic<int> reached_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
};

}  // namespace korvana::http

#endif  // KORVANA_CORE_HTTP_APP_TEST_FIXTURE_H_
