// "POST /configurar-update" on a real App over loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "api/routes/routes.h"
#include "core/config/json.h"
#include "core/update_mgr/update_manager.h"
#include "port/env.h"
#include "tests/testing.h"

namespace korvana::routes {
namespace {

TEST(UpdateRoutesTest, ConfiguresTheStationsChecker) {
  testing::TempDir dir;  // where the checker would leave a download
  auto mem = NewMemEnv();
  StationParts parts({mem.get(), dir.path(), {}});
  update::UpdateManager& checker = parts.update_manager();
  http::App app;
  register_update_routes(app, parts);
  int port = app.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server([&] { app.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);

  const Json missing = {{"status", "error"}, {"error", "URL de atualização não informada"}};
  for (const char* body :
       {"{}", R"({"update_url": ""})", R"({"update_url": null})", R"({"update_url": 5})", "[]"}) {
    SCOPED_TRACE(body);
    auto res = client.Post("/configurar-update", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(Json::parse(res->body), missing);
  }
  auto plain = client.Post("/configurar-update", R"({"update_url": "x"})", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  EXPECT_FALSE(checker.thread_ativa());
  EXPECT_FALSE(checker.update_url().has_value());

  // Port 1 on loopback: nothing listens there, so a check that ran would fail quietly.
  auto ok = client.Post("/configurar-update", R"({"update_url": "http://127.0.0.1:1/rel//"})",
                        "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Json::parse(ok->body), (Json{{"status", "ok"}}));
  EXPECT_TRUE(checker.thread_ativa());
  EXPECT_EQ(checker.update_url(), "http://127.0.0.1:1/rel");
  // The first check runs at once (and fails quietly); the parts stop and join
  // the checker when the test ends.
  EXPECT_TRUE(checker.aguardar_ciclos(1, std::chrono::seconds(60)));

  app.stop();
  server.join();
}

}  // namespace
}  // namespace korvana::routes
