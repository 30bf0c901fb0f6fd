// The real agent, issuing through a fake SEFAZ, killed with SIGKILL at many
// moments of an emission (before it is sent, after SEFAZ authorized it while
// the answer is still on its way, after the answer): once restarted and its
// company registered again, the sale is in the pending results as
// authorized, with an nfeProc that verifies, or the sale's retry gets it;
// never an authorization lost, never two documents for one transaction id.
// And on a full disk nothing reaches SEFAZ.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "tests/agent/child_process.h"
#include "tests/e2e/agent_harness.h"
#include "tests/e2e/document_check.h"
#include "tests/fake_sefaz/fake_sefaz_process.h"
#include "tests/test_company.h"
#include "tests/testing.h"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
constexpr int kPort = 4321;

Json Post(const std::string& path, const Json& body, int* status = nullptr) {
  httplib::Client c("127.0.0.1", kPort);
  c.set_read_timeout(60, 0);
  auto r = c.Post(path.c_str(), body.dump(), "application/json");
  if (!r) return nullptr;
  if (status) *status = r->status;
  return Json::parse(r->body, nullptr, false);
}

Json Pending() {
  httplib::Client c("127.0.0.1", kPort);
  auto r = c.Get("/api/fiscal/pending");
  return r ? Json::parse(r->body, nullptr, false) : Json(nullptr);
}

// A station folder with the agent copied beside its resource files, whose
// web-service table and trusted roots name the fake SEFAZ.
class Station : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(CanConnect("127.0.0.1", kPort)) << "something already listens on " << kPort;
    company_ = e2e::MakeCompany(root_.path(), "loja-a", kCnpj, "A");
    FakeSefaz::Options o;
    o.client_certs = {company_.cert.cert_pem_path};
    sefaz_ = std::make_unique<FakeSefaz>(root_ / "sefaz", o);
    sefaz_->RegisterCsc(company_.cnpj, "2", "000001", company_.csc);
    e2e::LayOutAgentFor(*sefaz_, root_ / "agent");
    fs::create_directories(work_);
  }

  void TearDown() override { Stop(); }

  void Start(const std::vector<std::string>& command = {}) {
    process_ = std::make_unique<ChildProcess>(
        command.empty() ? std::vector<std::string>{root_ / "agent/Korvana"} : command,
        AgentOptions(work_));
    ASSERT_TRUE(WaitForPort(kPort, 20)) << ReadFile(work_ + "/agent.err");
    int status = 0;
    Json answer = Post("/api/fiscal/init", e2e::InitBody({company_}), &status);
    ASSERT_EQ(status, 200) << answer.dump();
  }

  void Kill() {
    process_->Signal(SIGKILL);
    process_->Wait(10);
    for (int i = 0; i < 200 && CanConnect("127.0.0.1", kPort); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void Stop() {
    if (process_ && process_->running()) {
      process_->Signal(SIGTERM);
      process_->Wait(10);
    }
  }

  // The keys SEFAZ holds as authorized for sale number `number`.
  std::vector<std::string> KeysOf(int number) const {
    char n[16];
    std::snprintf(n, sizeof n, "%09d", number);
    std::vector<std::string> keys;
    const Json held = sefaz_->Stats()["authorized"];
    for (auto it = held.begin(); it != held.end(); ++it)
      if (it.key().substr(25, 9) == n) keys.push_back(it.key());
    return keys;
  }

  TempDir root_;
  const std::string work_ = root_ / "station";
  e2e::Company company_;
  std::unique_ptr<FakeSefaz> sefaz_;
  std::unique_ptr<ChildProcess> process_;
};

TEST_F(Station, NoAuthorizationIsLostWhereverTheAgentIsKilled) {
  // SEFAZ authorizes at once and answers 300 ms later.
  sefaz_->SetScenario(R"({"atraso_resposta_ms": 300})");
  ASSERT_NO_FATAL_FAILURE(Start());
  std::mt19937 rng(std::random_device{}());
  constexpr int kRounds = 15;
  int recovered = 0, retried = 0, by_recovery = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int number = 5000 + round;
    const Json sale = e2e::SampleSale(company_, number);
    const std::string id = sale["documentId"];
    const size_t held_before = sefaz_->Stats()["authorized"].size();
    std::atomic<bool> answered{false};
    std::thread till([&] {
      Json a = Post("/api/fiscal/emit", sale);
      answered = a.is_object();
    });
    const int mode = round % 3;
    if (mode == 0) {  // anywhere from the request's arrival to the send
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 250));
    } else {
      for (int i = 0; i < 2000 && sefaz_->Stats()["authorized"].size() == held_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (mode == 1) {  // SEFAZ authorized; its answer on the way or just in
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
      } else {  // after the answer
        for (int i = 0; i < 2000 && !answered; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
      }
    }
    Kill();
    till.join();
    ASSERT_NO_FATAL_FAILURE(Start());
    SCOPED_TRACE("round " + std::to_string(round) + ", mode " + std::to_string(mode));

    std::vector<std::string> keys = KeysOf(number);
    ASSERT_LE(keys.size(), 1u);
    Json result;
    if (keys.size() == 1) {
      // SEFAZ authorized it: the registration's recovery (or the store, when
      // the kill came later) must hand it over.
      for (int i = 0; i < 400; ++i) {
        Json p = Pending();
        if (p.is_object() && p.contains(id)) {
          result = p[id];
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_TRUE(result.is_object()) << "authorization lost\n" << ReadFile(work_ + "/agent.err");
      ++recovered;
      for (int i = 0; i < 100; ++i) {  // the recovery's log line, when it was the recovery
        if (ReadFile(work_ + "/agent.err").find("venda " + id) != std::string::npos) {
          ++by_recovery;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      sefaz_->SetScenario("{}");
      result = Post("/api/fiscal/emit", sale);
      sefaz_->SetScenario(R"({"atraso_resposta_ms": 300})");
      ++retried;
    }
    ASSERT_EQ(result["status"], "authorized") << result.dump();
    keys = KeysOf(number);
    ASSERT_EQ(keys.size(), 1u) << "two documents for one sale";
    EXPECT_EQ(result["accessKey"], keys[0]);
    EXPECT_EQ(e2e::DocumentProblems(e2e::FromBase64(result["xmlBase64"]),
                                    {company_.cert.cert_pem_path}),
              "");
    // The till sends it again: the same result, nothing new at SEFAZ.
    sefaz_->SetScenario("{}");
    EXPECT_EQ(Post("/api/fiscal/emit", sale), result);
    sefaz_->SetScenario(R"({"atraso_resposta_ms": 300})");
    EXPECT_EQ(KeysOf(number).size(), 1u);
  }
  RecordProperty("recovered", recovered);
  RecordProperty("retried", retried);
  RecordProperty("by_recovery", by_recovery);
  EXPECT_GT(by_recovery, 0);  // some kills landed between SEFAZ's authorization and the store
}

TEST_F(Station, OnAFullDiskNothingReachesSefaz) {
  const std::string probe = root_ / "probe";
  fs::create_directories(probe);
  CommandResult can = RunCommand({"unshare", "-m", "--propagation", "private", "mount", "-t",
                                  "tmpfs", "-o", "size=64k", "tmpfs", probe});
  if (can.exit_code != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted in a private mount namespace here: " << can.err;
  // The agent in a mount namespace of its own whose logs directory is a
  // small tmpfs, filled up before it starts.
  fs::create_directories(work_ + "/logs");
  ASSERT_NO_FATAL_FAILURE(Start(
      {"unshare", "-m", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs -o size=64k tmpfs logs && { head -c 1048576 /dev/zero > logs/cheio; "
       "true; } 2>/dev/null && exec \"$0\"",
       root_ / "agent/Korvana"}));
  const int before = sefaz_->Stats()["requests"].value("NFeAutorizacao4", 0);
  int status = 0;
  Json a = Post("/api/fiscal/emit", e2e::SampleSale(company_, 7001), &status);
  EXPECT_EQ(status, 500) << a.dump();
  EXPECT_NE(a.value("message", "").find("Nada foi enviado à SEFAZ"), std::string::npos)
      << a.dump();
  EXPECT_EQ(sefaz_->Stats()["requests"].value("NFeAutorizacao4", 0), before);
}

}  // namespace
}  // namespace korvana::testing
