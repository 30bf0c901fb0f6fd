// The agent's OpenAPI document against the agent itself: every route the
// agent registers is in the document and nothing else is, "GET
// /openapi.json" serves the document under the rules of every answer, and
// the station's answers on a real App over loopback match it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "api/fiscal_routes/fiscal_parts_testing.h"
#include "api/routes/routes.h"
#include "core/config/json.h"
#include "port/env.h"
#include "tests/openapi/openapi_check.h"
#include "tests/served_app.h"
#include "tests/testing.h"

namespace korvana::routes {
namespace {

using openapi::OpenApiDocument;
using RouteSet = std::set<std::pair<std::string, std::string>>;

// The whole agent, as main builds it, over the files of `env` in `dir`.
struct Agent {
  Agent(Env* env, const std::string& dir)
      : parts({env, dir, {}}), fiscal(testing::open_fiscal_parts(env, dir)) {
    register_agent_routes(app, parts, *fiscal);
  }
  StationParts parts;
  std::unique_ptr<FiscalParts> fiscal;
  http::App app;
};

TEST(OpenApiRoutesTest, DocumentListsExactlyTheRegisteredRoutes) {
  testing::TempDir dir;
  auto mem = NewMemEnv();
  Agent agent(mem.get(), dir.path());
  RouteSet registered;
  for (const auto& [method, path] : agent.app.routes()) registered.insert({method, path});
  RouteSet documented;
  const Json& paths = OpenApiDocument::Agent().json()["paths"];
  for (auto p = paths.begin(); p != paths.end(); ++p) {
    for (auto m = p.value().begin(); m != p.value().end(); ++m) {
      std::string method = m.key();
      for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      documented.insert({method, p.key()});
    }
  }
  for (const auto& r : registered)
    EXPECT_TRUE(documented.count(r)) << r.first << " " << r.second << " is not documented";
  for (const auto& r : documented)
    EXPECT_TRUE(registered.count(r)) << r.first << " " << r.second << " is not a route";
  EXPECT_TRUE(registered.count({"GET", "/openapi.json"}));
  EXPECT_TRUE(registered.count({"POST", "/api/fiscal/emit"}));
}

TEST(OpenApiRoutesTest, ServesTheDocumentAsEveryAnswerIsServed) {
  testing::TempDir dir;
  Agent agent(Env::Default(), dir.path());
  testing::ServedApp served(agent.app);
  httplib::Client client("127.0.0.1", served.port());
  auto res = client.Get("/openapi.json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_EQ(testing::ReadFile(std::string(KORVANA_SOURCE_ROOT) + "/docs/openapi.json"), res->body);
  EXPECT_EQ(
      OpenApiDocument::Agent().AnswerProblem("GET", "/openapi.json", res->status,
                                             res->get_header_value("Content-Type"), res->body),
      "");
  // A page of a site not authorized here cannot read it.
  auto foreign = client.Get("/openapi.json", {{"Origin", "https://outro.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->get_header_value("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(OpenApiDocument::Agent().AnswerProblem("GET", "/openapi.json", foreign->status,
                                                   foreign->get_header_value("Content-Type"),
                                                   foreign->body),
            "");
}

TEST(OpenApiRoutesTest, MissingDocumentIsExplained) {
  testing::TempDir dir;
  auto mem = NewMemEnv();  // holds no docs/openapi.json
  Agent agent(mem.get(), dir.path());
  testing::ServedApp served(agent.app);
  httplib::Client client("127.0.0.1", served.port());
  auto res = client.Get("/openapi.json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(Json::parse(res->body).value("message", "").rfind("Documento da API indisponível: ", 0),
            0u)
      << res->body;
  EXPECT_EQ(OpenApiDocument::Agent().AnswerProblem(
                "GET", "/openapi.json", 500, res->get_header_value("Content-Type"), res->body),
            "");
}

// The station routes' answers (the end-to-end tests check the fiscal ones).
TEST(OpenApiRoutesTest, StationAnswersMatchTheDocument) {
  testing::TempDir dir;
  auto mem = NewMemEnv();
  Agent agent(mem.get(), dir.path());
  testing::ServedApp served(agent.app);
  httplib::Client client("127.0.0.1", served.port());
  struct Call {
    const char* method;
    const char* path;
    const char* body;  // nullptr: a GET
    int status;
  } calls[] = {
      {"GET", "/identity", nullptr, 200},
      {"POST", "/sign", R"({"payload": "pedido 123"})", 200},
      {"POST", "/sign", R"({"payload": 5})", 400},
      {"POST", "/sign", "{", 400},
      {"GET", "/api/printers", nullptr, 200},
      {"POST", "/api/config", "[]", 400},
      {"POST", "/print", R"({"type": "text", "content": "x", "printer": 5})", 400},
      {"POST", "/configurar-update", "{}", 400},
      {"POST", "/origens/autorizar", R"({"origin": "https://pdv.loja.com.br"})", 403},
      {"POST", "/diagnostico", "{}", 403},
      {"GET", "/api/fiscal/status", nullptr, 200},
      {"GET", "/api/fiscal/pending", nullptr, 200},
      {"POST", "/api/fiscal/pending/ack", R"({"documentId": "nada"})", 200},
      {"POST", "/api/fiscal/emit", R"({"companyId": "ninguem"})", 400},
      {"POST", "/api/fiscal/inutilization", R"({"companyId": "ninguem"})", 400},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.body ? c.body : ""));
    auto res = c.body ? client.Post(c.path, c.body, "application/json") : client.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(OpenApiDocument::Agent().AnswerProblem(
                  c.method, c.path, res->status, res->get_header_value("Content-Type"), res->body),
              "")
        << res->body;
  }
}

}  // namespace
}  // namespace korvana::routes
