#include "core/http/app.h"
#include "tests/served_app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace korvana::http {
namespace {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Route("POST", "/echo", [this](const Request& r) {
      ++reached_;
      Json body = r.json();
      return Response::Json({{"got", body}});
    });
    app_.Route("GET", "/boom", [](const Request&) -> Response {
      throw std::runtime_error("internal detail");
    });
    // Answers "together" only once 8 requests are inside it at the same time.
    app_.Route("GET", "/rendezvous", [this](const Request&) {
      std::unique_lock<std::mutex> l(mu_);
      ++inside_;
      cv_.notify_all();
      bool all = cv_.wait_for(l, std::chrono::seconds(20), [this] { return inside_ >= 8; });
      return Response::Json(all ? "together" : "alone");
    });
    served_ = std::make_unique<testing::ServedApp>(app_);
    port_ = served_->port();
  }
  void TearDown() override {
    served_.reset();
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", port_); }

  App app_;
  int port_ = 0;
  std::unique_ptr<testing::ServedApp> served_;
  std::atomic<int> reached_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
};

TEST_F(AppTest, RefusesBodiesThatAreNotJsonBeforeTheRouteGoesOn) {
  struct Case {
    std::string body, type;
    int status;
  } cases[] = {
      {R"({"a": 1})", "text/plain", 415},
      {R"({"a": 1})", "application/x-www-form-urlencoded", 415},
      {R"({"a": )", "application/json", 400},
      {"", "application/json", 400},
      {R"({"a": "\u00e3"})", "application/json; charset=utf-8", 200},
  };
  for (const auto& c : cases) {
    auto res = Client().Post("/echo", c.body, c.type.c_str());
    ASSERT_TRUE(res) << c.type;
    EXPECT_EQ(res->status, c.status) << c.body << " " << c.type;
    if (c.status != 200) {
      EXPECT_NE(res->body.find("<html"), std::string::npos);
    }
  }
}

TEST_F(AppTest, UnknownPathIs404AndWrongMethodIs405) {
  auto res = Client().Get("/nada");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  res = Client().Get("/echo");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(reached_, 0);
}

TEST_F(AppTest, EscapedExceptionIs500AndServerGoesOn) {
  auto res = Client().Get("/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body.find("internal detail"), std::string::npos);
  res = Client().Post("/echo", "[1]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body)["got"], Json::parse("[1]"));
}

TEST_F(AppTest, CorsForEveryOriginAndPreflightNeverReachesTheRoute) {
  httplib::Headers h = {{"Origin", "https://pdv.example.com"},
                        {"Access-Control-Request-Method", "POST"},
                        {"Access-Control-Request-Headers", "content-type"},
                        {"Access-Control-Request-Private-Network", "true"}};
  auto res = Client().Options("/echo", h);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(reached_, 0);
  res = Client().Post("/echo", {{"Origin", "https://pdv.example.com"}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  res = Client().Get("/nada", {{"Origin", "https://x"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST_F(AppTest, ASecondServerCannotBindTheSamePort) {
  App other;
  std::string error;
  EXPECT_FALSE(other.Listen("127.0.0.1", port_, &error));
  EXPECT_NE(error.find(std::to_string(port_)), std::string::npos);
}

TEST_F(AppTest, OversizedBodyIs413) {
  std::string big(kMaxBodyBytes + 1, ' ');
  auto res = Client().Post("/echo", big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(reached_, 0);
}

TEST_F(AppTest, EachRequestRunsOnAThreadOfItsOwn) {
  // With a pool smaller than 8, or serial handling, the rendezvous never fills.
  std::vector<std::thread> clients;
  std::atomic<int> together{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      auto cli = Client();
      cli.set_read_timeout(30, 0);
      auto res = cli.Get("/rendezvous");
      if (res && res->body == "\"together\"") ++together;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(together, 8);
}

// One raw HTTP/1.1 exchange on an open socket: the answer's head and body, or
// empty when the server closed the connection.
std::string Exchange(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "";
  std::string in;
  char buf[4096];
  for (;;) {
    const size_t head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      const size_t cl = in.find("Content-Length: ");
      const size_t length = cl < head ? std::stoul(in.substr(cl + 16)) : 0;
      if (in.size() >= head + 4 + length) return in;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    in.append(buf, static_cast<size_t>(n));
  }
}

TEST_F(AppTest, OneConnectionServesManyRequestsAndSurvivesIdlePauses) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto post = [&](int i) {
    const std::string body = "{\"sale\": " + std::to_string(i) + "}";
    return Exchange(fd, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const std::string answer = post(i);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_NE(answer.find("{\"got\":{\"sale\":" + std::to_string(i) + "}}"), std::string::npos);
  }
  // A pause between two sales longer than the library's default idle limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  EXPECT_EQ(post(50).rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(reached_, 51);
  ::close(fd);
}

}  // namespace
}  // namespace korvana::http
