// Request bodies: each route's limit checked from Content-Length before a
// byte is read, the shared budget of bodies in flight (503 at once past it),
// the body's deadline and minimum rate, and the eviction of connections that
// trickle a body.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/http/app_test_fixture.h"

namespace korvana::http {
namespace {

using Clock = std::chrono::steady_clock;

std::string head(int port, const std::string& path, size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// A JSON text of exactly `n` bytes (n >= 2).
std::string json_of_size(size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

std::string first_line(RawClient& c) { return c.read_status_line(); }

class BodyTest : public ::testing::Test {
 protected:
  void serve(Limits limits) {
    app_ = std::make_unique<App>(limits);
    app_->route("POST", "/small", [this](const Request& r) {
      ++reached_;
      return Response::json(r.body().size());
    }, 1024);
    app_->route("POST", "/big", [this](const Request& r) {
      ++reached_;
      return Response::json(r.body().size());
    }, 256 * 1024);
    app_->route("POST", "/parse", [this](const Request& r) {
      ++reached_;
      (void)r.json();  // a route may read it twice: charged once
      return Response::json(r.json().get<std::string>().size());
    }, 256 * 1024);
    app_->route("GET", "/ping", [](const Request&) { return Response::json("pong"); });
    served_ = std::make_unique<testing::ServedApp>(*app_);
    port_ = served_->port();
  }
  void TearDown() override { served_.reset(); }

  // Waits (up to 30 s: the server may be slow on a loaded machine) until
  // the server's requests hold exactly `bytes` of the body budget.
  bool held_becomes(size_t bytes) const {
    for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(5)))
      if (app_->bodies_in_flight() == bytes) return true;
    return app_->bodies_in_flight() == bytes;
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    return c;
  }

  std::unique_ptr<App> app_;
  std::unique_ptr<testing::ServedApp> served_;
  int port_ = 0;
  std::atomic<int> reached_{0};
};

TEST_F(BodyTest, EachRouteHasItsLimitCheckedBeforeTheBodyIsRead) {
  serve(Limits());
  // Only the headers are sent: the answer comes without waiting for the body.
  for (const auto& [path, length] : {std::pair<std::string, size_t>{"/small", 1025},
                                     {"/big", 256 * 1024 + 1},
                                     {"/nowhere", kDefaultBodyBytes + 1}}) {
    SCOPED_TRACE(path);
    RawClient c(port_);
    ASSERT_TRUE(c.send(head(port_, path, length)));
    const auto start = Clock::now();
    EXPECT_EQ(first_line(c), "HTTP/1.1 413 Payload Too Large");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
  {
    RawClient c(port_);
    ASSERT_TRUE(c.send("POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12x\r\n\r\n"));
    EXPECT_EQ(first_line(c), "HTTP/1.1 400 Bad Request");
  }
  EXPECT_EQ(reached_, 0);
  // At the limit, Content-Length or chunked: served.
  auto res = client().Post("/small", json_of_size(1024), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "1024");
  res = client().Post("/big", json_of_size(256 * 1024), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::to_string(256 * 1024));
  // A chunked body is counted as it comes.
  for (size_t total : {size_t{1024}, size_t{1025}}) {
    const std::string body = json_of_size(total);
    size_t sent = 0;
    res = client().Post(
        "/small",
        [&](size_t, httplib::DataSink& sink) {
          if (sent == body.size()) {
            sink.done();
            return true;
          }
          const size_t n = std::min<size_t>(100, body.size() - sent);
          sent += n;
          return sink.write(body.data() + sent - n, n);
        },
        "application/json");
    ASSERT_TRUE(res) << total;
    EXPECT_EQ(res->status, total == 1024 ? 200 : 413) << total;
  }
  EXPECT_EQ(reached_, 3);
}

TEST_F(BodyTest, PastTheSharedBudgetABodyIs503AtOnce) {
  Limits limits;
  limits.body_budget = 300 * 1024;
  serve(limits);
  // Two bodies of 200 KiB on their way, not yet sent: the first one's share
  // is taken once the server has read its headers, and the second is then
  // refused at once.
  RawClient first(port_);
  ASSERT_TRUE(first.send(head(port_, "/big", 200 * 1024)));
  ASSERT_TRUE(held_becomes(200 * 1024));
  {
    RawClient second(port_);
    ASSERT_TRUE(second.send(head(port_, "/big", 200 * 1024)));
    const auto start = Clock::now();
    const std::string answer = second.read_all();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
  // What still fits is served; so is a chunked body that fits. Each request
  // below is sent right after the answer before it: a share comes back
  // before its answer is written, so none of them finds the one before it
  // still counted.
  auto res = client().Post("/big", json_of_size(90 * 1024), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string kib(1024, ' ');
  auto chunked = [&](size_t kibs) {
    size_t sent = 0;
    return client().Post(
        "/big",
        [&](size_t, httplib::DataSink& sink) {
          if (sent == kibs) {
            sink.done();
            return true;
          }
          ++sent;
          return sink.write(kib.data(), kib.size());
        },
        "application/json");
  };
  res = chunked(50);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::to_string(50 * 1024));
  // A chunked body that outgrows what is left is cut off with 503 (its first
  // 64 KiB are not charged).
  res = chunked(200);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(app_->bodies_in_flight(), 200u * 1024);
  // The first body arrives: its request is served and its share comes back.
  ASSERT_TRUE(first.send(json_of_size(200 * 1024)));
  EXPECT_EQ(first_line(first), "HTTP/1.1 200 OK");
  res = client().Post("/big", json_of_size(250 * 1024), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Reading a body's JSON takes about twice the body again: 90 KiB fit in
  // 300 KiB that way, 120 KiB do not.
  for (int i = 0; i < 3; ++i) {  // one after another, on one connection as well
    res = client().Post("/parse", json_of_size(90 * 1024), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::to_string(90 * 1024 - 2));
  }
  httplib::Client kept = client();
  for (int i = 0; i < 3; ++i) {
    res = kept.Post("/parse", json_of_size(90 * 1024), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  res = client().Post("/parse", json_of_size(120 * 1024), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->get_header_value("Retry-After"), "1");
  // Small bodies are never charged: with the budget all taken, they pass,
  // and a body just past the uncharged size is refused.
  RawClient holder(port_);
  ASSERT_TRUE(holder.send(head(port_, "/big", 256 * 1024)));
  ASSERT_TRUE(held_becomes(256 * 1024));
  res = client().Post("/big", json_of_size(64 * 1024 + 1), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  res = client().Post("/big", json_of_size(64 * 1024), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(BodyTest, ABodyMustKeepAMinimumRateAndArriveWithinItsDeadline) {
  Limits limits;
  limits.body_grace = std::chrono::milliseconds(500);
  limits.body_min_rate = 2000;
  limits.body_timeout = std::chrono::milliseconds(2000);
  serve(limits);
  struct Case {
    const char* what;
    size_t bytes_per_tick;  // every 100 ms
    bool served;
  } cases[] = {
      {"a trickle, below the rate after the grace", 1, false},
      {"fast enough, but longer than the whole deadline", 300, false},
      {"fast enough and within the deadline", 2000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t length = 8000;
    RawClient cli(port_);
    ASSERT_TRUE(cli.send(head(port_, "/big", length)));
    const std::string body = json_of_size(length);
    const auto start = Clock::now();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (size_t sent = 0; sent < length && !stop;) {
        const size_t n = std::min(c.bytes_per_tick, length - sent);
        if (!cli.send(body.substr(sent, n))) return;
        sent += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const std::string line = first_line(cli);
    const auto took = Clock::now() - start;
    stop = true;
    sender.join();
    if (c.served) {
      EXPECT_EQ(line, "HTTP/1.1 200 OK");
    } else {
      EXPECT_NE(line, "HTTP/1.1 200 OK");
      EXPECT_LT(took, std::chrono::milliseconds(3500));
    }
  }
  EXPECT_EQ(reached_, 1);
}

TEST_F(BodyTest, ConnectionsTricklingABodyMakeRoomForNewcomers) {
  Limits limits;
  limits.max_connections = 4;
  serve(limits);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->send(head(port_, "/big", 100000) + "\"a"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  for (int i = 0; i < 3; ++i) {
    auto res = client().Get("/ping");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200) << i;
  }
  EXPECT_EQ(reached_, 0);
}

}  // namespace
}  // namespace korvana::http
