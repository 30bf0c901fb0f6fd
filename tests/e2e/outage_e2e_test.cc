// SEFAZ outages through the HTTP API against the fake SEFAZ: once an emission
// finds SEFAZ unreachable, NFC-e go straight into contingency and NF-e fail
// at once until a status probe finds the service running again; the state
// shows in "GET /api/fiscal/status"; the station setting switches it off.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/config/config.h"
#include "tests/e2e/e2e_test_base.h"

namespace korvana::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kProbeSeconds = 1.0;  // the probe interval these tests set

class OutageE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    Settings({{"sefaz_probe_interval_seconds", kProbeSeconds}});
    authorizations_before_ = Requests("NFeAutorizacao4");
  }
  void TearDown() override {
    std::filesystem::remove(config::CONFIG_FILE);
    E2ETest::TearDown();
  }
  // station_config.json in the agent's working directory.
  void Settings(const Json& settings) { testing::WriteFile(config::CONFIG_FILE, settings.dump()); }

  struct Timed {
    Answer answer;
    double seconds;
  };
  Timed Emit(const Json& sale) {
    const auto start = Clock::now();
    Answer a = agent_->Post("/api/fiscal/emit", sale);
    return {a, std::chrono::duration<double>(Clock::now() - start).count()};
  }

  // Authorization requests the fake SEFAZ received during this test (curl
  // may resend a request once when a kept-alive connection turns out closed).
  int Sent() const { return Requests("NFeAutorizacao4") - authorizations_before_; }
  int authorizations_before_ = 0;

  // The status entry of loja-a's state (PR) for `model`, homologation.
  Json Status(const std::string& model) {
    Answer a = agent_->Get("/api/fiscal/status");
    EXPECT_EQ(a.status, 200);
    for (const Json& s : a.body["services"])
      if (s["state"] == "PR" && s["model"] == model && s["environment"] == 2) return s;
    return nullptr;
  }
  // Waits (bounded) until the service of `model` is online again; seconds taken.
  double WaitOnline(const std::string& model) {
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(30)) {
      Json s = Status(model);
      if (s.is_object() && s["online"] == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

void ExpectContingency(const Json& r, const std::string& reason_part) {
  EXPECT_EQ(r["status"], "contingency") << r.dump();
  EXPECT_EQ(
      r["sefaz"],
      Json({{"cStat", 0}, {"message", "Emitido em contingência offline devido a falha de rede"}}));
  ASSERT_EQ(r["accessKey"].get<std::string>().size(), 44u);
  EXPECT_EQ(r["accessKey"].get<std::string>()[34], '9');  // tpEmis inside the key
  EXPECT_NE(r["contingencyReason"].get<std::string>().find(reason_part), std::string::npos)
      << r.dump();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_F(OutageE2ETest, SilentSefazCostsOneTimeOutThenSalesGoStraightToContingencyUntilItAnswers) {
  agent_->sefaz().SetScenario(R"({"falha": "mudo"})");  // accepts, reads, never answers

  Timed first = Emit(agent_->Sale(agent_->loja_a()));
  ASSERT_EQ(first.answer.status, 200) << first.answer.body.dump();
  ExpectContingency(first.answer.body, "Timeout");
  EXPECT_GE(first.seconds, 9.5);  // the emission's 10 s time-out
  const int sent = Sent();

  Json down = Status("65");
  ASSERT_TRUE(down.is_object());
  EXPECT_EQ(down["online"], false);
  EXPECT_TRUE(down["outageSince"].is_string());

  double slowest = 0;
  for (int i = 0; i < 19; ++i) {
    SCOPED_TRACE(i);
    Timed t = Emit(agent_->Sale(agent_->loja_a()));
    ASSERT_EQ(t.answer.status, 200) << t.answer.body.dump();
    ExpectContingency(t.answer.body, "indisponível desde " + down["outageSince"].get<std::string>());
    slowest = std::max(slowest, t.seconds);
  }
  EXPECT_LT(slowest, 3.0) << "a sale waited for SEFAZ during the outage";
  EXPECT_EQ(Sent(), sent) << "a sale was sent during the outage";
  // The probes (every second here) meet the same silence.
  Json probed;
  for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
    probed = Status("65");
    if (!probed["lastProbe"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(probed["online"], false);
  EXPECT_EQ(probed["lastProbe"]["online"], false) << probed.dump();
  Timed still = Emit(agent_->Sale(agent_->loja_a()));
  ExpectContingency(still.answer.body, "indisponível desde");
  EXPECT_LT(still.seconds, 3.0);

  agent_->sefaz().SetScenario("{}");
  // The probes go on at their interval and find SEFAZ again: a few intervals
  // on an idle machine, more under a sanitizer on two cores, where the fake
  // SEFAZ takes a while to accept again after the silent connections. Probes
  // that stopped would never find it (WaitOnline gives up after 30 s).
  EXPECT_LT(WaitOnline("65"), 15 * kProbeSeconds);
  Timed back = Emit(agent_->Sale(agent_->loja_a()));
  EXPECT_EQ(back.answer.body["status"], "authorized") << back.answer.body.dump();
  EXPECT_GT(Sent(), sent);
  EXPECT_EQ(Status("65")["lastProbe"]["online"], true);
  const std::string& out = Output();
  EXPECT_EQ(Count(out, "\n[!] Falha de comunicação com a SEFAZ. Ativando contingência offline "
                       "para NFC-e...\n"),
            21u);
  EXPECT_EQ(Count(out, "[i] Motivo: SEFAZ PR (NFC-e, homologação) indisponível desde "), 20u);
}

TEST_F(OutageE2ETest, NfeFailsFastWithTheSameMessageDuringAnOutage) {
  agent_->sefaz().SetScenario(
      R"({"falha": "close", "falha_em": ["NFeAutorizacao4", "NFeStatusServico4"]})");
  const std::string prefix =
      "Falha na emissão: Sefaz inacessível e o modelo 55 não suporta contingência offline. Erro: ";
  int sent = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Json sale = agent_->Sale(agent_->loja_a(), "55");
    Timed t = Emit(sale);
    ASSERT_EQ(t.answer.status, 500);
    EXPECT_EQ(t.answer.body["status"], "error");
    const std::string msg = t.answer.body["message"];
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    EXPECT_EQ(msg.find("indisponível desde") != std::string::npos, i > 0) << msg;
    EXPECT_FALSE(Pending().contains(sale["documentId"].get<std::string>()));
    if (i == 0) sent = Sent();
  }
  EXPECT_GE(sent, 1);
  EXPECT_EQ(Sent(), sent) << "an NF-e was sent during the outage";
  EXPECT_EQ(Status("55")["online"], false);
  EXPECT_TRUE(Status("65").is_null());  // NFC-e has not been addressed

  agent_->sefaz().SetScenario("{}");
  WaitOnline("55");
  EXPECT_EQ(Emit(agent_->Sale(agent_->loja_a(), "55")).answer.body["status"], "authorized");
}

TEST_F(OutageE2ETest, SwitchedOffEverySaleWaitsForSefazAsBefore) {
  agent_->sefaz().SetScenario(R"({"falha": "close", "falha_em": ["NFeAutorizacao4"]})");
  ExpectContingency(Emit(agent_->Sale(agent_->loja_b())).answer.body, "");
  const int sent = Sent();
  ExpectContingency(Emit(agent_->Sale(agent_->loja_b())).answer.body, "indisponível desde");
  EXPECT_EQ(Sent(), sent);

  // Switched off during the outage: every sale is sent again.
  Settings({{"sefaz_outage_memory", false}, {"sefaz_probe_interval_seconds", kProbeSeconds}});
  for (int i = 0; i < 2; ++i) {
    const int before = Sent();
    Json r = Emit(agent_->Sale(agent_->loja_b())).answer.body;
    ExpectContingency(r, "");
    EXPECT_EQ(r["contingencyReason"].get<std::string>().find("indisponível"), std::string::npos);
    EXPECT_GT(Sent(), before);
  }
  Answer st = agent_->Get("/api/fiscal/status");
  EXPECT_EQ(st.body["enabled"], false);
  EXPECT_EQ(st.body["probeIntervalSeconds"], kProbeSeconds);
  for (const Json& s : st.body["services"]) EXPECT_EQ(s["online"], true) << st.body.dump();
}

}  // namespace
}  // namespace korvana::e2e
