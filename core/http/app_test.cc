#include "core/http/app.h"
#include "core/http/origins.h"
#include "tests/served_app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  bool Send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Everything until the server closes (or the 15 s receive time-out).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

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
    app_.StationRoute("POST", "/acao", [this](const Request&) {
      ++reached_;
      return Response::Json("feito");
    });
    app_.SetOrigins(&origins_);
    served_ = std::make_unique<testing::ServedApp>(app_);
    port_ = served_->port();
  }
  void TearDown() override {
    served_.reset();
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", port_); }

  std::string Own() const { return "http://127.0.0.1:" + std::to_string(port_); }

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

TEST_F(AppTest, ServesOnlyTheLoopbackHostNames) {
  const std::string p = std::to_string(port_);
  struct Case {
    std::string host;  // "" sends no Host header
    int status;
  } cases[] = {{"127.0.0.1:" + p, 200}, {"localhost", 200},        {"localhost:" + p, 200},
               {"127.0.0.1", 200},      {"LOCALHOST:" + p, 200},   {"evil.example", 421},
               {"evil.example:" + p, 421}, {"localhost.evil.example", 421},
               {"127.0.0.1:1" + p, 421}, {"", 421}};
  for (const auto& c : cases) {
    RawClient cli(port_);
    ASSERT_TRUE(cli.connected());
    std::string head = "GET /boom HTTP/1.1\r\n";
    if (!c.host.empty()) head += "Host: " + c.host + "\r\n";
    cli.Send(head + "Connection: close\r\n\r\n");
    const std::string line = StatusLine(cli.ReadAll());
    EXPECT_EQ(line.substr(9, 3), std::to_string(c.status == 200 ? 500 : c.status)) << c.host;
  }
}

TEST_F(AppTest, AnOriginNotAuthorizedIsRefusedAndNoted) {
  const std::string origin = "https://pdv.example.com";
  httplib::Headers pre = {{"Origin", origin},
                          {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "content-type"},
                          {"Access-Control-Request-Private-Network", "true"}};
  auto res = Client().Options("/echo", pre);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Private-Network"));
  res = Client().Post("/echo", {{"Origin", origin}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  const std::string why = Json::parse(res->body)["error"];
  EXPECT_NE(why.find("A origem " + origin + " não está autorizada"), std::string::npos) << why;
  EXPECT_NE(why.find("Korvana --allow-origin " + origin), std::string::npos) << why;
  EXPECT_NE(why.find("http://localhost:" + std::to_string(port_) + "/"), std::string::npos);
  EXPECT_EQ(reached_, 0);
  ASSERT_EQ(origins_.asked().size(), 1u);
  EXPECT_EQ(origins_.asked()[0].origin, origin);

  // Once authorized: CORS for that origin only, preflight with Private Network Access.
  ASSERT_TRUE(origins_.authorize(origin).ok());
  EXPECT_TRUE(origins_.asked().empty());
  res = Client().Options("/echo", pre);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Private-Network"), "true");
  res = Client().Post("/echo", {{"Origin", origin}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(res->get_header_value("Vary"), "Origin");
  res = Client().Get("/nada", {{"Origin", "null"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(Json::parse(res->body)["error"].get<std::string>().find("--allow-origin"),
            std::string::npos);
  res = Client().Get("/nada", {{"Origin", "https://pdv.example.com.evil"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(reached_, 1);
}

TEST_F(AppTest, LocalProgramsAndTheAgentsOwnPagesNeedNoAuthorization) {
  for (const httplib::Headers& h :
       {httplib::Headers{}, httplib::Headers{{"Origin", Own()}},
        httplib::Headers{{"Origin", "http://localhost:" + std::to_string(port_)}}}) {
    auto res = Client().Post("/echo", h, "[2]", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  EXPECT_TRUE(origins_.asked().empty());
}

TEST_F(AppTest, StationActionsNeedTheOwnPageAndItsToken) {
  const std::string token = app_.page_token();
  ASSERT_GE(token.size(), 32u);
  ASSERT_TRUE(origins_.authorize("https://pdv.example.com").ok());
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Origin", Own()}, {kPageTokenHeader, token}}, 200},
      {{{"Referer", Own() + "/"}, {kPageTokenHeader, token}}, 200},
      {{{"Origin", Own()}}, 403},
      {{{"Origin", Own()}, {kPageTokenHeader, token + "0"}}, 403},
      {{{kPageTokenHeader, token}}, 403},  // neither Origin nor Referer
      {{{"Origin", "https://pdv.example.com"}, {kPageTokenHeader, token}}, 403},
      {{{"Referer", "https://pdv.example.com/"}, {kPageTokenHeader, token}}, 403},
      {{{"Referer", Own() + ".evil.example/"}, {kPageTokenHeader, token}}, 403},
  };
  int expected_reached = 0;
  for (const auto& c : cases) {
    auto res = Client().Post("/acao", c.headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    expected_reached += c.status == 200;
  }
  EXPECT_EQ(reached_, expected_reached);
  auto res = Client().Options("/acao", {{"Origin", "https://pdv.example.com"},
                                        {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
}

TEST_F(AppTest, DeepJsonIsRefusedBeforeItIsParsed) {
  for (size_t depth : {65, 20000, 100000}) {
    const std::string body = "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto res = Client().Post("/echo", body, "application/json");
    ASSERT_TRUE(res) << depth;
    EXPECT_EQ(res->status, 400) << depth;
    EXPECT_NE(res->body.find("níveis"), std::string::npos);
  }
  const std::string ok = std::string(63, '[') + std::string(63, ']');
  auto res = Client().Post("/echo", ok, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(reached_, 4);  // the route ran, and refused the deep ones itself
}

TEST_F(AppTest, AChunkedBodyIsCappedWhileItIsRead) {
  auto cli = Client();
  cli.set_write_timeout(30, 0);
  cli.set_read_timeout(30, 0);
  size_t sent = 0;
  const std::string mib(1 << 20, ' ');
  auto res = cli.Post(
      "/echo",
      [&](size_t, httplib::DataSink& sink) {
        if (sent >= 100 * mib.size()) {
          sink.done();
          return true;
        }
        sent += mib.size();
        return sink.write(mib.data(), mib.size());
      },
      "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(reached_, 0);
}

TEST(AppLimits, SlowClientsMakeRoomAndBusyConnectionsAnswer503) {
  Limits limits;
  limits.max_connections = 4;
  limits.header_timeout = std::chrono::milliseconds(3000);
  App app(limits);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside{0};
  app.Route("GET", "/hold", [&](const Request&) {
    ++inside;
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return release; });
    return Response::Json("held");
  });
  app.Route("GET", "/ping", [](const Request&) { return Response::Json("pong"); });
  testing::ServedApp served(app);
  const int port = served.port();
  auto get = [&](const std::string& path) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(20, 0);
    return cli.Get(path.c_str());
  };
  {
    // Four clients that never finish their headers hold every place...
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 4; ++i) {
      slow.push_back(std::make_unique<RawClient>(port));
      slow.back()->Send("GET /ping HTTP/1.1\r\nHost: 127");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // ...until a newcomer takes the place of the oldest one.
    auto res = get("/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The others are closed at their header deadline, answered 400 at most.
    const auto before = std::chrono::steady_clock::now();
    for (auto& c : slow) {
      const std::string line = StatusLine(c->ReadAll());
      EXPECT_TRUE(line.empty() || line == "HTTP/1.1 400 Bad Request") << line;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4))
        << "closed well after the 3 s header deadline";
  }
  // Four requests in progress: a fifth connection is answered 503 at once.
  std::vector<std::thread> holders;
  for (int i = 0; i < 4; ++i) holders.emplace_back([&] { get("/hold"); });
  while (inside < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto res = get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : holders) t.join();
  res = get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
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

TEST(AppLimits, TheHeaderDeadlineOfALaterRequestRunsFromItsFirstByte) {
  Limits limits;
  limits.header_timeout = std::chrono::milliseconds(500);
  App app(limits);
  app.Route("GET", "/ping", [](const Request&) { return Response::Json("pong"); });
  testing::ServedApp served(app);
  RawClient cli(served.port());
  ASSERT_TRUE(cli.connected());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(served.port()) + "\r\n";
  ASSERT_TRUE(cli.Send("GET /ping HTTP/1.1\r\n" + host + "\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // idle, longer than the deadline
  ASSERT_TRUE(cli.Send("GET /ping HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(cli.Send(host + "Connection: close\r\n\r\n"));
  const std::string all = cli.ReadAll();
  size_t first = all.find("HTTP/1.1 200"), second = all.find("HTTP/1.1 200", first + 1);
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_NE(second, std::string::npos) << all;
}

}  // namespace
}  // namespace korvana::http
