// Connections: slow clients make room and busy connections answer 503, a
// thread per request, many requests on one kept-alive connection, and the
// header deadline of a later request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/http/app_test_fixture.h"

namespace korvana::http {
namespace {

TEST(AppLimits, SlowClientsMakeRoomAndBusyConnectionsAnswer503) {
  Limits limits;
  limits.max_connections = 4;
  limits.header_timeout = std::chrono::milliseconds(3000);
  App app(limits);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside{0};
  app.route("GET", "/hold", [&](const Request&) {
    ++inside;
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return release; });
    return Response::json("held");
  });
  app.route("GET", "/ping", [](const Request&) { return Response::json("pong"); });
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
      slow.back()->send("GET /ping HTTP/1.1\r\nHost: 127");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // ...until a newcomer takes the place of the oldest one.
    auto res = get("/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The others are closed at their header deadline, answered 400 at most.
    const auto before = std::chrono::steady_clock::now();
    for (auto& c : slow) {
      const std::string line = status_line(c->read_all());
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

TEST_F(AppTest, EachRequestRunsOnAThreadOfItsOwn) {
  // With a pool smaller than 8, or serial handling, the rendezvous never fills.
  std::vector<std::thread> clients;
  std::atomic<int> together{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      auto cli = client();
      cli.set_read_timeout(30, 0);
      auto res = cli.Get("/rendezvous");
      if (res && res->body == "\"together\"") ++together;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(together, 8);
}

// One raw HTTP/1.1 exchange on an open socket: the answer's head and body, or
// empty when the server closed the connection.
std::string raw_exchange(int fd, const std::string& request) {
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
    return raw_exchange(fd, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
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
  app.route("GET", "/ping", [](const Request&) { return Response::json("pong"); });
  testing::ServedApp served(app);
  RawClient cli(served.port());
  ASSERT_TRUE(cli.connected());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(served.port()) + "\r\n";
  ASSERT_TRUE(cli.send("GET /ping HTTP/1.1\r\n" + host + "\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // idle, longer than the deadline
  ASSERT_TRUE(cli.send("GET /ping HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(cli.send(host + "Connection: close\r\n\r\n"));
  const std::string all = cli.read_all();
  size_t first = all.find("HTTP/1.1 200"), second = all.find("HTTP/1.1 200", first + 1);
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_NE(second, std::string::npos) << all;
}

}  // namespace
}  // namespace korvana::http
