#include "api/routes/identity_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "core/store/pending_store.h"
#include "core/store/pending_warning.h"
#include "api/routes/routes.h"
#include "core/config/config.h"
#include "core/nfe/service/monitor_sefaz.h"
#include "core/security/agent_version.h"
#include "port/env.h"
#include "api/fiscal_routes/fiscal_parts_testing.h"
#include "tests/testing.h"
#include "tests/served_app.h"

namespace korvana::routes {
namespace {

// The identity routes over `parts`, which must outlive the server, and
// fiscal parts of its own over an in-memory file system.
class Server {
 public:
  explicit Server(StationParts& parts) {
    register_identity_routes(app_, parts, *fiscal_);
    served_ = std::make_unique<testing::ServedApp>(app_);
    port_ = served_->port();
  }
  ~Server() { served_.reset(); }
  const FiscalParts& fiscal() const { return *fiscal_; }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }
  httplib::Result sign(const std::string& raw_body) const {
    return client().Post("/sign", raw_body, "application/json");
  }

 private:
  std::unique_ptr<Env> fiscal_env_ = NewMemEnv();
  std::unique_ptr<FiscalParts> fiscal_ = testing::open_fiscal_parts(fiscal_env_.get(), "/fiscal");
  http::App app_;
  int port_ = 0;
  std::unique_ptr<testing::ServedApp> served_;
};

// Station parts over an in-memory file system, their key made at once, and
// a server over them; `dir` holds what openssl reads.
struct KeyedServer {
  testing::TempDir dir;
  std::unique_ptr<Env> mem = NewMemEnv();
  StationParts parts{{mem.get(), "/station", {}}};
  StationSecurity& sec = parts.get_security_mgr();
  Server server{parts};
};

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

bool verifies_with_openssl(const testing::TempDir& dir, const std::string& pem,
                         const std::string& bytes, const std::string& hex) {
  testing::WriteFile(dir / "pub.pem", pem);
  testing::WriteFile(dir / "msg.bin", bytes);
  testing::WriteFile(dir / "sig.bin", unhex(hex));
  auto d = testing::RunCommand(
      {"openssl", "dgst", "-sha256", "-binary", "-out", dir / "dgst.bin", dir / "msg.bin"});
  if (d.exit_code != 0) return false;
  auto r =
      testing::RunCommand({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", dir / "pub.pem",
                           "-in", dir / "dgst.bin", "-sigfile", dir / "sig.bin", "-pkeyopt",
                           "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:222", "-pkeyopt",
                           "digest:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"});
  return r.exit_code == 0;
}

TEST(IdentityRoutesTest, IdentityAndSignAnswerWithTheStationKey) {
  KeyedServer keyed;
  auto& [dir, mem, parts, sec, server] = keyed;

  auto r = server.client().Get("/identity");
  ASSERT_EQ(r->status, 200);
  const Json id = Json::parse(r->body);
  std::vector<std::string> keys;
  for (auto& [k, v] : id.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"public_key", "fingerprint", "agent_version",
                                            "platform", "security_source"}));
  EXPECT_EQ(id["public_key"], *sec.public_key_pem());
  EXPECT_EQ(id["fingerprint"], sec.machine_fingerprint());
  EXPECT_EQ(id["agent_version"], security::read_agent_version(config::executable_dir()));
  EXPECT_EQ(id["platform"], config::SISTEMA());
  EXPECT_EQ(id["security_source"], "FILE");
  std::string stored;
  ASSERT_TRUE(mem->ReadFile("/station/" + std::string(config::KEY_FILE), &stored).ok());
  EXPECT_EQ(stored.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  // The escape \u00e3 is signed as the UTF-8 bytes C3 A3 of "São Paulo".
  r = server.sign(R"({"payload": "S\u00e3o Paulo"})");
  ASSERT_EQ(r->status, 200) << r->body;
  const Json signed_ = Json::parse(r->body);
  EXPECT_EQ(signed_["algorithm"], "RSA-SHA256");
  EXPECT_EQ(signed_["fingerprint"], sec.machine_fingerprint());
  const std::string sig = signed_["signature"];
  EXPECT_TRUE(std::regex_match(sig, std::regex("[0-9a-f]{512}")));
  EXPECT_TRUE(verifies_with_openssl(dir, *sec.public_key_pem(), "S\xc3\xa3o Paulo", sig));
  EXPECT_FALSE(verifies_with_openssl(dir, *sec.public_key_pem(), "Sao Paulo", sig));

  struct Case {
    std::string body, error;
  } refused[] = {
      {R"({})", "Payload required"},
      {R"({"payload": null})", "Payload required"},
      {R"({"payload": ""})", "Payload required"},
      {R"({"payload": 0})", "Payload required"},
      {R"({"payload": false})", "Payload required"},
      {R"({"payload": []})", "Payload required"},
      {R"({"payload": {}})", "Payload required"},
      {R"(["payload"])", "Payload required"},
      {R"({"payload": 12})", "Payload must be a JSON string"},
      {R"({"payload": {"a": 1}})", "Payload must be a JSON string"},
  };
  for (const auto& c : refused) {
    r = server.sign(c.body);
    ASSERT_EQ(r->status, 400) << c.body;
    EXPECT_EQ(Json::parse(r->body), Json({{"error", c.error}})) << c.body;
  }
}

TEST(IdentityRoutesTest, UnreadableKeyFileIsReportedAndLeftAlone) {
  auto mem = NewMemEnv();
  const std::string key = std::string("/station/") + config::KEY_FILE;
  const std::string garbage = "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n";
  ASSERT_TRUE(mem->WriteFileAtomic(key, garbage).ok());
  StationParts parts({mem.get(), "/station", {}});
  Server server(parts);

  const Json id = Json::parse(server.client().Get("/identity")->body);
  EXPECT_TRUE(id["public_key"].is_null());
  EXPECT_EQ(id["security_source"], "UNKNOWN");
  auto r = server.sign(R"({"payload": "x"})");
  EXPECT_EQ(r->status, 500);
  const Json err = Json::parse(r->body);
  ASSERT_TRUE(err["error"].is_string());
  EXPECT_FALSE(err["error"].get<std::string>().empty());
  r = server.client().Get("/");
  ASSERT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("Nenhuma chave dispon"), std::string::npos);
  EXPECT_EQ(r->body.find("BEGIN PUBLIC KEY"), std::string::npos);
  std::string after;
  ASSERT_TRUE(mem->ReadFile(key, &after).ok());
  EXPECT_EQ(after, garbage);
}

TEST(IdentityRoutesTest, HomePageShowsTheFourValuesEscaped) {
  KeyedServer keyed;
  auto& [dir, mem, parts, sec, server] = keyed;
  auto r = server.client().Get("/");
  ASSERT_EQ(r->status, 200);
  EXPECT_NE(r->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(r->body.find(sec.machine_fingerprint()), std::string::npos);
  EXPECT_NE(r->body.find(*sec.public_key_pem()), std::string::npos);
  EXPECT_NE(r->body.find("data-origem=\"FILE\""), std::string::npos);
  EXPECT_NE(r->body.find(">" + get_current_version() + "<"), std::string::npos);
  // Nothing is loaded from elsewhere: the agent may run offline.
  EXPECT_FALSE(std::regex_search(r->body, std::regex(R"((src|href)\s*=\s*["']?(https?:)?//)")));

  // Values are HTML-escaped by the template engine.
  const std::string page = render_home_page(sec, "<b>1.0</b> & \"x\"", server.fiscal());
  EXPECT_NE(page.find("&lt;b&gt;1.0&lt;/b&gt; &amp; &quot;x&quot;"), std::string::npos);
  EXPECT_EQ(page.find("<b>1.0</b>"), std::string::npos);
}

// The SEFAZ services the agent knows, with an outage's reason escaped.
TEST(IdentityRoutesTest, HomePageShowsTheSefazServices) {
  testing::TempDir dir;  // no station_config.json: the memory is on
  StationSecurity sec(Env::Default(), dir / config::KEY_FILE);
  const std::unique_ptr<FiscalParts> fiscal = testing::open_fiscal_parts(Env::Default(), dir.path());
  auto& monitor = fiscal->monitor_sefaz();
  EXPECT_NE(render_home_page(sec, "1", *fiscal).find("Nenhuma emissão falou com a SEFAZ"), std::string::npos);

  monitor.registrar_resposta({"SP", "55", 1});
  monitor.registrar_falha({"PR", "65", 2}, "Timeout <script>x</script>",
                          [](std::chrono::milliseconds) { return service::ResultadoSonda{}; });
  const std::string page = render_home_page(sec, "1", *fiscal);
  EXPECT_NE(page.find("<strong>SEFAZ SP</strong> · NF-e · produção"), std::string::npos) << page;
  EXPECT_NE(page.find("<strong>SEFAZ PR</strong> · NFC-e · homologação"), std::string::npos);
  EXPECT_NE(page.find("data-online=\"nao\""), std::string::npos);
  EXPECT_NE(page.find("Fora do ar desde "), std::string::npos);
  EXPECT_NE(page.find("Timeout &lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script>x"), std::string::npos);
  EXPECT_NE(page.find("ainda não feita"), std::string::npos);
}

// Results piling up past the high-water mark: the home page says how many
// wait and that the front end must acknowledge them; below it, nothing.
TEST(IdentityRoutesTest, HomePageWarnsOfPendingResultsPastTheHighWaterMark) {
  testing::TempDir dir;  // no station_config.json
  StationSecurity sec(Env::Default(), dir / config::KEY_FILE);
  std::unique_ptr<FiscalParts> fiscal = testing::open_fiscal_parts(Env::Default(), dir.path());
  EXPECT_EQ(render_home_page(sec, "1", *fiscal).find("id=\"pendencias\""), std::string::npos);

  // A station that left 1,000 results unacknowledged, as the agent finds it at start.
  Json waiting = Json::object();
  for (size_t i = 0; i < store::kPendingHighWater; ++i)
    waiting["venda-" + std::to_string(i)] = {{"status", "authorized"}, {"accessKey", ""}};
  std::filesystem::create_directories(dir / "logs");
  testing::WriteFile(dir / "logs/pendencias.json", waiting.dump());
  fiscal.reset();
  fiscal = testing::open_fiscal_parts(Env::Default(), dir.path());
  std::string page = render_home_page(sec, "1", *fiscal);
  EXPECT_NE(page.find("id=\"pendencias\""), std::string::npos);
  EXPECT_NE(page.find("1.000 resultados de emissão aguardam confirmação do front end"),
            std::string::npos);
  EXPECT_NE(page.find("POST /api/fiscal/pending/ack"), std::string::npos);

  ASSERT_TRUE(fiscal->pending_store().remover_pendencia("venda-0").ok());
  EXPECT_EQ(render_home_page(sec, "1", *fiscal).find("id=\"pendencias\""), std::string::npos);
}

// The parts' identity: created once by the first requests, even when they
// arrive together, and not kept when creating it failed. On the machine's
// file system, where the key file's mode shows.
TEST(IdentityRoutesTest, IdentityIsCreatedOnceAndRetriedAfterFailure) {
  testing::TempDir dir;
  std::filesystem::create_symlink(dir / "nowhere", dir / config::KEY_FILE);
  StationParts parts({Env::Default(), dir.path(), {}});
  Server server(parts);
  EXPECT_EQ(server.client().Get("/identity")->status, 500);  // the key cannot be written
  std::filesystem::remove(dir / config::KEY_FILE);

  // A refused body still creates the instance (and the key) first.
  EXPECT_EQ(server.client().Post("/sign", "{\"payload\": ", "application/json")->status, 400);
  ASSERT_TRUE(std::filesystem::exists(dir / config::KEY_FILE));
  const std::string key_bytes = testing::ReadFile(dir / config::KEY_FILE);

  std::vector<std::thread> threads;
  std::vector<std::string> keys(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = server.client().Get("/identity");
      if (r && r->status == 200) keys[static_cast<size_t>(i)] = Json::parse(r->body)["public_key"];
    });
  }
  for (auto& t : threads) t.join();
  for (auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(keys[0].rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(testing::ReadFile(dir / config::KEY_FILE), key_bytes);
  struct stat st {};
  ASSERT_EQ(::stat((dir / config::KEY_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace korvana::routes
