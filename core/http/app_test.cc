// The HTTP layer's body rules, unknown paths and methods, failures inside a
// route, the Host check and the body limits, over real HTTP on loopback.
// (Authorized origins: app_origins_test.cc; connections and their limits:
// app_connections_test.cc.)
#include "core/http/app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "core/http/app_test_fixture.h"

namespace korvana::http {
namespace {

// The bodies of the first two rows are valid JSON and fail on their type alone. Browsers can send
// those two types across sites without a preflight, so accepting them would skip that step. The
// last row shows that a charset parameter after the type is allowed.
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
    auto res = client().Post("/echo", c.body, c.type.c_str());
    ASSERT_TRUE(res) << c.type;
    EXPECT_EQ(res->status, c.status) << c.body << " " << c.type;
    if (c.status != 200) {
      EXPECT_NE(res->body.find("<html"), std::string::npos);
    }
  }
}

// /echo is registered for POST alone, so a GET finds the path but not the method.
TEST_F(AppTest, UnknownPathIs404AndWrongMethodIs405) {
  auto res = client().Get("/nada");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  res = client().Get("/echo");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(reached_, 0);
}

TEST_F(AppTest, EscapedExceptionIs500AndServerGoesOn) {
  auto res = client().Get("/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // The exception's text must stay out of the answer.
  EXPECT_EQ(res->body.find("internal detail"), std::string::npos);
  res = client().Post("/echo", "[1]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body)["got"], Json::parse("[1]"));
}

// Requests are written by hand because httplib would fill in a Host of its own. They go to /boom,
// whose handler throws: 200 in the table means that the Host was accepted, and shows up as 500.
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
    cli.send(head + "Connection: close\r\n\r\n");
    const std::string line = status_line(cli.read_all());
    // "HTTP/1.1 " takes nine characters, so the three-digit code starts at index 9.
    EXPECT_EQ(line.substr(9, 3), std::to_string(c.status == 200 ? 500 : c.status)) << c.host;
  }
}

TEST_F(AppTest, DeepJsonIsRefusedBeforeItIsParsed) {
  // The enclosing object adds a level, so 65 brackets make 66. With the 63 accepted below, the
  // test places the deepest accepted nesting between 63 and 65 levels. The large depths could
  // exhaust the stack of a recursive parser.
  for (size_t depth : {65, 20000, 100000}) {
    const std::string body = "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto res = client().Post("/echo", body, "application/json");
    ASSERT_TRUE(res) << depth;
    EXPECT_EQ(res->status, 400) << depth;
    EXPECT_NE(res->body.find("níveis"), std::string::npos);
  }
  const std::string ok = std::string(63, '[') + std::string(63, ']');
  auto res = client().Post("/echo", ok, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(reached_, 4);  // the route ran, and refused the deep ones itself
}

// A chunked request declares no length, so its size becomes known only as the pieces arrive.
TEST_F(AppTest, AChunkedBodyIsCappedWhileItIsRead) {
  auto cli = client();
  cli.set_write_timeout(30, 0);
  cli.set_read_timeout(30, 0);
  size_t sent = 0;
  const std::string mib(1 << 20, ' ');
  auto res = cli.Post(
      "/echo",
      [&](size_t, httplib::DataSink& sink) {
        // Four times the route's limit: past the limit the layer answers 413
        // and drains the rest only briefly, so the client must be able to
        // finish sending within that while, even under a sanitizer.
        if (sent >= 4 * kDefaultBodyBytes) {
          // Ends the body with the closing chunk; the provider is called again until then.
          sink.done();
          return true;
        }
        sent += mib.size();
        return sink.write(mib.data(), mib.size());
      },
      "application/json");
  // An answer must arrive here: a connection reset while the client is still sending would leave
  // no result.
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(reached_, 0);
}

TEST_F(AppTest, ASecondServerCannotBindTheSamePort) {
  // The fixture's server already holds port_, so listen() has to fail, and its message must name
  // the port.
  App other;
  Status listened = other.listen("127.0.0.1", port_);
  EXPECT_TRUE(listened.IsIOError());
  EXPECT_NE(listened.message().find(std::to_string(port_)), std::string::npos);
}

TEST_F(AppTest, OversizedBodyIs413) {
  // One byte past the maximum, with the length declared in the headers this time.
  std::string big(kMaxBodyBytes + 1, ' ');
  auto res = client().Post("/echo", big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(reached_, 0);
}

}  // namespace
}  // namespace korvana::http
