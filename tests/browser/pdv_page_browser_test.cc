// The example cashier page (examples/pdv) in headless Chromium, served by
// scripts/sandbox.sh beside the real agent and the fake SEFAZ: a cashier's
// sale authorized, a sale issued in contingency while SEFAZ is out of reach
// and transmitted once it is back, an acknowledgement of a pending result;
// and the same page from an origin the station never authorized, which is
// told how to get authorized.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config/json.h"
#include "tests/agent/child_process.h"
#include "tests/browser/devtools_browser.h"
#include "tests/testing.h"

namespace korvana::testing {
namespace {

// Waits in the page until `condition` (a JavaScript expression) is true;
// gives the page's state as one JSON text either way.
std::string WaitIn(const std::string& condition, int ms = 40000) {
  return "(async () => { const t0 = Date.now(); while (Date.now() - t0 < " + std::to_string(ms) +
         ") { try { if (" + condition +
         ") break; } catch (e) {} await new Promise(r => setTimeout(r, 100)); }"
         " const $ = (id) => document.getElementById(id);"
         " return JSON.stringify({status: $('result-status').dataset.status || '',"
         " key: $('result-key').textContent, protocol: $('result-protocol').textContent,"
         " qr: $('qr-link').dataset.url || '', error: $('error').textContent,"
         " errorKind: $('error').dataset.kind || '', agent: $('agent-state').textContent,"
         " banner: $('contingency-banner').classList.contains('shown'),"
         " pending: [...document.querySelectorAll('#pending tr')].map(r => r.dataset.documentId),"
         " ok: (() => { try { return !!(" +
         condition + "); } catch (e) { return false; } })()}); })()";
}

// Adds two items and presses "Emitir NFC-e".
const char* kSell = R"((() => {
  document.getElementById('error').textContent = '';
  const status = document.getElementById('result-status');
  status.dataset.status = '';
  for (const i of ['0', '1']) {
    document.getElementById('product').value = i;
    document.getElementById('add-item').click();
  }
  document.getElementById('emit').click();
  return true;
})())";

class PdvPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(CanConnect("127.0.0.1", 4321)) << "something else listens on port 4321";
    ChildOptions options;
    options.stdout_path = dir_ / "sandbox.out";
    options.stderr_path = dir_ / "sandbox.err";
    sandbox_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"bash", SourcePath("scripts/sandbox.sh"), "--no-build",
                                 "--build-dir", BinaryPath(""), "--dir", dir_ / "sandbox",
                                 "--headless", "--ready-file", dir_ / "ready.json"},
        options);
    for (int i = 0; i < 1200 && !std::filesystem::exists(dir_ / "ready.json"); ++i) {
      ASSERT_TRUE(sandbox_->running()) << Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(std::filesystem::exists(dir_ / "ready.json")) << Output();
    facts_ = Json::parse(ReadFile(dir_ / "ready.json"));
    browser_ = std::make_unique<DevToolsBrowser>(dir_ / "profile", dir_ / "chromium.err");
    ASSERT_TRUE(browser_->started());
  }

  void TearDown() override {
    browser_.reset();
    if (sandbox_) {
      sandbox_->Signal(SIGTERM);
      EXPECT_EQ(sandbox_->Wait(30), 0) << Output();
    }
  }

  std::string Output() const {
    return ReadFile(dir_ / "sandbox.out") + ReadFile(dir_ / "sandbox.err");
  }

  // The page's state once `condition` holds (or the time is up).
  Json State(const std::string& tab, const std::string& condition) {
    Json text = browser_->Evaluate(tab, WaitIn(condition), 60);
    EXPECT_TRUE(text.is_string()) << text;
    return text.is_string() ? Json::parse(text.get<std::string>()) : Json::object();
  }

  void Scenario(const std::string& json) {
    httplib::Client control(facts_["sefazControl"].get<std::string>());
    auto r = control.Post("/scenario", json, "application/json");
    ASSERT_TRUE(r && r->status == 200) << json;
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> sandbox_;
  std::unique_ptr<DevToolsBrowser> browser_;
  Json facts_;
};

TEST_F(PdvPage, SellsInContingencyTransmitsAndAcknowledges) {
  const std::string url = facts_["pageUrl"];
  const std::string tab = browser_->Open(url);
  ASSERT_FALSE(tab.empty()) << ReadFile(dir_ / "chromium.err").substr(0, 3000);

  // Authorized origin: the page reaches the agent.
  Json s = State(tab, "document.getElementById('agent-state').textContent === 'agente: conectado'");
  ASSERT_TRUE(s["ok"]) << s;
  EXPECT_EQ(s["error"], "") << s;

  // A sale, authorized, with its QR code's link.
  ASSERT_EQ(browser_->Evaluate(tab, kSell), true);
  s = State(tab,
            "document.getElementById('result-status').dataset.status && "
            "document.querySelectorAll('#pending tr').length === 1");
  ASSERT_EQ(s["status"], "authorized") << s;
  const std::string key = s["key"];
  ASSERT_EQ(key.size(), 44u) << s;
  EXPECT_FALSE(s["protocol"].get<std::string>().empty()) << s;
  EXPECT_NE(s["qr"].get<std::string>().find("p=" + key + "|"), std::string::npos) << s;
  EXPECT_FALSE(s["banner"]) << s;
  ASSERT_EQ(s["pending"].size(), 1u) << s;

  // SEFAZ out of reach: the next sale is issued in contingency and the
  // banner asks for its transmission.
  Scenario(R"({"falha": "http503", "falha_em": ["NFeAutorizacao4"]})");
  ASSERT_EQ(browser_->Evaluate(tab, kSell), true);
  s = State(tab,
            "document.getElementById('result-status').dataset.status && "
            "document.querySelectorAll('#pending tr').length === 2");
  ASSERT_EQ(s["status"], "contingency") << s;
  const std::string contingency_key = s["key"];
  EXPECT_EQ(contingency_key.substr(34, 1), "9") << s;
  EXPECT_TRUE(s["banner"]) << s;

  // SEFAZ back: "Transmitir agora" gets it authorized and the banner goes.
  Scenario("{}");
  ASSERT_EQ(browser_->Evaluate(tab,
                               "document.getElementById('result-status').dataset.status = '';"
                               "document.getElementById('transmit').click(); true"),
            true);
  s = State(tab, "!document.getElementById('contingency-banner').classList.contains('shown')");
  EXPECT_TRUE(s["ok"]) << s;
  EXPECT_EQ(s["status"], "authorized") << s;
  EXPECT_EQ(s["key"], contingency_key) << s;

  // The cashier acknowledges the first sale's result: it leaves the agent's list.
  ASSERT_EQ(s["pending"].size(), 2u) << s;
  const std::string first = s["pending"][0];
  ASSERT_EQ(browser_->Evaluate(
                tab, "document.querySelector('button[data-ack=\"" + first + "\"]').click(); true"),
            true);
  s = State(tab, "document.querySelectorAll('#pending tr').length === 1");
  ASSERT_TRUE(s["ok"]) << s;
  EXPECT_NE(s["pending"][0], first) << s;
  httplib::Client agent("127.0.0.1", 4321);
  auto pending = agent.Get("/api/fiscal/pending");
  ASSERT_TRUE(pending);
  EXPECT_FALSE(Json::parse(pending->body).contains(first)) << pending->body;
}

TEST_F(PdvPage, APageOfAnUnauthorizedOriginIsToldHowToGetAuthorized) {
  // The same page from http://localhost:<port>, an origin the station never authorized.
  std::string url = facts_["pageUrl"];
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  const std::string tab = browser_->Open(url);
  ASSERT_FALSE(tab.empty());
  Json s = State(tab, "document.getElementById('error').textContent");
  const std::string origin = "http://localhost:" + url.substr(17, url.find('/', 17) - 17);
  EXPECT_EQ(s["errorKind"], "OriginNotAuthorizedError") << s;
  EXPECT_EQ(s["agent"], "agente: sem acesso") << s;
  const std::string error = s["error"];
  EXPECT_NE(error.find("A origem " + origin + " não está autorizada"), std::string::npos) << s;
  EXPECT_NE(error.find("Korvana --allow-origin " + origin), std::string::npos) << s;
  EXPECT_NE(error.find("http://localhost:4321/"), std::string::npos) << s;

  // A sale from there is refused, not retried into a network error.
  ASSERT_EQ(browser_->Evaluate(tab, kSell), true);
  s = State(tab,
            "document.getElementById('error').textContent && "
            "!document.getElementById('emit').disabled");
  EXPECT_EQ(s["errorKind"], "OriginNotAuthorizedError") << s;
  EXPECT_EQ(s["status"], "") << s;
  // Kept to be sent again as it is, never replaced by a sale of a new number.
  const Json kept = browser_->Evaluate(tab, "localStorage.getItem('korvana-pdv:in-flight')");
  ASSERT_TRUE(kept.is_string()) << kept;
  EXPECT_EQ(browser_->Evaluate(tab, "document.getElementById('emit').textContent"),
            "Reenviar a mesma venda");
  ASSERT_EQ(browser_->Evaluate(tab, kSell), true);
  s = State(tab, "!document.getElementById('emit').disabled");
  EXPECT_EQ(s["errorKind"], "OriginNotAuthorizedError") << s;
  EXPECT_EQ(browser_->Evaluate(tab, "localStorage.getItem('korvana-pdv:in-flight')"), kept);

  // The agent lists it among the origins that asked, for the home page.
  EXPECT_NE(ReadFile(dir_ / "sandbox/run/agent.log").find(origin), std::string::npos);
}

TEST_F(PdvPage, ASaleWhoseAnswerWasLostIsSentAgainWithItsDocumentId) {
  // The page keeps the sale it is sending; a page reloaded before the answer
  // came sends that same sale again, and the agent answers the one document.
  const std::string url = facts_["pageUrl"];
  const std::string first_tab = browser_->Open(url);
  ASSERT_FALSE(first_tab.empty());
  const Json sale = {{"companyId", facts_["companyId"]},
                     {"documentId", "venda-de-resposta-perdida"},
                     {"model", "65"},
                     {"series", 3},
                     {"number", 77},
                     {"environment", 2},
                     {"items",
                      {{{"gtin", "SEM GTIN"},
                        {"description", "Agua mineral 500ml"},
                        {"ncm", "22011000"},
                        {"cfop", "5102"},
                        {"quantity", 3},
                        {"unit", "UN"},
                        {"unitPrice", 2},
                        {"cstIcms", "102"},
                        {"cstPis", "49"},
                        {"cstCofins", "49"}}}},
                     {"payments", {{{"method", "01"}, {"value", 6}}}}};
  const std::string keep =
      "localStorage.setItem('korvana-pdv:in-flight', " + Json(sale.dump()).dump() + "); true";
  std::vector<std::string> keys;
  for (int load = 0; load < 2; ++load) {
    ASSERT_EQ(browser_->Evaluate(first_tab, keep), true);
    const std::string tab = browser_->Open(url);
    ASSERT_FALSE(tab.empty());
    Json s = State(tab, "document.getElementById('result-status').dataset.status");
    ASSERT_EQ(s["status"], "authorized") << s;
    keys.push_back(s["key"]);
    EXPECT_EQ(browser_->Evaluate(tab, "localStorage.getItem('korvana-pdv:in-flight')"), nullptr);
  }
  EXPECT_EQ(keys[0], keys[1]);
  httplib::Client agent("127.0.0.1", 4321);
  auto pending = agent.Get("/api/fiscal/pending");
  ASSERT_TRUE(pending);
  EXPECT_EQ(Json::parse(pending->body)["venda-de-resposta-perdida"]["accessKey"], keys[0]);
}

}  // namespace
}  // namespace korvana::testing
