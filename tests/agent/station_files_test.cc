// What the real agent leaves in its station directory is private to its
// user: started under umask 022 (as from a shell or a desktop entry) and
// driven through every route that writes (origins, identity, printer choice,
// a debug receipt, emissions authorized and in contingency, a cancellation,
// a correction letter, an acknowledgement), every file it made there is 0600
// and every directory 0700.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent/child_process.h"
#include "tests/e2e/agent_harness.h"
#include "tests/fake_sefaz/fake_sefaz_process.h"
#include "tests/test_company.h"
#include "tests/testing.h"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
// The port is fixed, so one run at a time can hold it. SetUp stops when something answers there
// already, since the requests would otherwise reach that process and not the agent under test.
constexpr int kPort = 4321;

// A status of 0 means that no HTTP answer came at all.
struct Reply {
  int status = 0;
  Json body;
};

// Anything but "GET" is sent as a POST, and `body` is used for a POST alone. Parsing runs with
// exceptions off, so an answer that is not JSON gives a discarded value and its status can still
// be checked.
Reply Send(const std::string& method, const std::string& path, const Json& body = nullptr) {
  httplib::Client c("127.0.0.1", kPort);
  c.set_read_timeout(60, 0);
  auto r = method == "GET" ? c.Get(path) : c.Post(path, body.dump(), "application/json");
  if (!r) return {};
  return {r->status, Json::parse(r->body, nullptr, false)};
}

class StationFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(CanConnect("127.0.0.1", kPort)) << "something already listens on " << kPort;
    // The umask belongs to the process and children inherit it, so the agent starts with this one.
    // Under 022 a file created with the usual 0666 ends as 0644 and a directory created with 0777
    // as 0755, which the walk at the end reports.
    saved_umask_ = ::umask(022);
    company_ = e2e::MakeCompany(root_.path(), "loja-a", kCnpj, "A");
    FakeSefaz::Options o;
    // The company has to exist first: its certificate is the client certificate given to the fake
    // SEFAZ.
    o.client_certs = {company_.cert.cert_pem_path};
    sefaz_ = std::make_unique<FakeSefaz>(root_ / "sefaz", o);
    sefaz_->RegisterCsc(company_.cnpj, "2", "000001", company_.csc);
    e2e::LayOutAgentFor(*sefaz_, root_ / "agent");
    fs::create_directories(station_);
    // The new directory has 0755 under the umask just set. The walk lists what is below it and not
    // the directory itself, so this mode is a starting condition and not a result.
    fs::permissions(station_, fs::perms(0700));
  }

  void TearDown() override {
    // A test that gets to its end has already stopped the agent. This is for one that left at a
    // failed ASSERT, where the agent would go on holding the port.
    if (process_ && process_->running()) {
      process_->Signal(SIGTERM);
      process_->Wait(10);
    }
    ::umask(saved_umask_);
  }

  // The agent's output goes outside the station directory: only what the
  // agent itself writes is in there.
  ChildOptions Options() const {
    ChildOptions o = AgentOptions(station_);
    o.stdout_path = root_ / "agent.out";
    o.stderr_path = root_ / "agent.err";
    return o;
  }

  // The checks are EXPECT because ASSERT needs a function that returns void. The body is returned
  // for the access key and protocol that later requests quote.
  Json Emit(const Json& sale, const char* status) {
    Reply r = Send("POST", "/api/fiscal/emit", sale);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["status"], status) << r.body.dump();
    return r.body;
  }

  // Declared first, so it is destroyed last, after the processes that use files below it;
  // `station_` is also built from it.
  TempDir root_;
  const std::string station_ = root_ / "station";
  e2e::Company company_;
  std::unique_ptr<FakeSefaz> sefaz_;
  std::unique_ptr<ChildProcess> process_;
  // TearDown runs even when SetUp stops at the port check, and then sets this initial value.
  mode_t saved_umask_ = 022;
};

TEST_F(StationFiles, EveryFileIsPrivateUnderUmask022) {
  {
    // This run ends by itself and is waited for before the serving agent starts on the same
    // station directory.
    ChildProcess allow({root_ / "agent/Korvana", "--allow-origin", "https://pdv.loja.com.br"},
                       Options());
    ASSERT_EQ(allow.Wait(30), 0) << ReadFile(root_ / "agent.err");
  }
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{root_ / "agent/Korvana"},
                                            Options());
  ASSERT_TRUE(WaitForPort(kPort, 20)) << ReadFile(root_ / "agent.err");
  ASSERT_EQ(Send("POST", "/api/fiscal/init", e2e::InitBody({company_})).status, 200);

  EXPECT_EQ(Send("GET", "/identity").status, 200);
  // The API's document, from the resources laid out as installed.
  EXPECT_EQ(Send("GET", "/openapi.json").body.value("openapi", ""), "3.1.0");
  EXPECT_EQ(Send("POST", "/sign", {{"payload", "x"}}).status, 200);
  // The choice has to come before the print: with this printer the receipt is expected as a file
  // in storage/debug_prints.
  EXPECT_EQ(Send("POST", "/api/config", {{"printer_name", "DEBUG_TXT_FILE"}}).status, 200);
  EXPECT_EQ(Send("POST", "/print", {{"content", "Cupom"}}).status, 200);

  const Json nfce = Emit(e2e::SampleSale(company_, 101), "authorized");
  Json cancel = {{"companyId", company_.id},
                 {"accessKey", nfce["accessKey"]},
                 {"protocol", nfce["protocol"]},
                 {"justification", "Cliente desistiu da compra no caixa"}};
  EXPECT_EQ(Send("POST", "/api/fiscal/cancel", cancel).body["status"], "canceled");
  // The correction needs an authorized document, and the first one is canceled by now.
  const Json nfe = Emit(e2e::SampleSale(company_, 102, "55"), "authorized");
  Json cce = {{"companyId", company_.id},
              {"accessKey", nfe["accessKey"]},
              {"correctionText", "Corrigir a descricao do produto para lata 350ml"}};
  EXPECT_EQ(Send("POST", "/api/fiscal/cce", cce).body["status"], "authorized");
  // The sale is kept because the acknowledgement names the documentId of the request, not a value
  // from the reply.
  Json acked = e2e::SampleSale(company_, 103);
  Emit(acked, "authorized");
  EXPECT_EQ(Send("POST", "/api/fiscal/pending/ack", {{"documentId", acked["documentId"]}}).status,
            200);
  // SEFAZ unreachable: the NFC-e goes into contingency and stays in the outbox.
  sefaz_->SetScenario(R"({"falha": "close", "falha_em": ["NFeAutorizacao4"]})");
  Emit(e2e::SampleSale(company_, 104), "contingency");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the snapshot's rewrite
  process_->Signal(SIGTERM);
  // The agent must be gone before the walk, or a file could vanish between being listed and being
  // examined.
  ASSERT_EQ(process_->Wait(10), 0);

  std::vector<std::string> files, dirs, wrong;
  for (const auto& e : fs::recursive_directory_iterator(station_)) {
    struct stat st{};
    // lstat does not follow links, so a symbolic link is judged as itself and fails the regular
    // file check below.
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    const std::string rel = fs::relative(e.path(), station_).string();
    // The mask keeps the setuid, setgid and sticky bits too, so a directory with 02700 is also
    // wrong.
    const unsigned mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      dirs.push_back(rel);
      if (mode != 0700) wrong.push_back(rel + " " + std::to_string(mode));
    } else {
      files.push_back(rel);
      if (!S_ISREG(st.st_mode) || mode != 0600) wrong.push_back(rel + " " + std::to_string(mode));
    }
  }
  // In decimal 0644 reads as 420 and 0755 as 493.
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong) << " (modes in decimal)";
  // What the run wrote is all there: the walk saw the real thing.
  auto has = [&](const std::vector<std::string>& list, const std::string& prefix) {
    // A match counts only at the start of the path, which lets the list below give names such as
    // "print_" without their variable endings.
    for (const auto& p : list)
      if (p.rfind(prefix, 0) == 0) return true;
    return false;
  };
  for (const char* f : {"allowed_origins.txt", "station_identity.key", "station_config.json",
                        "logs/pendencias.json", "logs/pendencias.journal",
                        "logs/outbox/contingencia-", "storage/debug_prints/print_"})
    EXPECT_TRUE(has(files, f)) << f << " missing from " << ::testing::PrintToString(files);
  const std::string archive = "storage/xmls/" + company_.id + "/";
  for (const std::string& f :
       {archive + nfce["accessKey"].get<std::string>() + ".xml",
        archive + nfce["accessKey"].get<std::string>() + "-cancelamento.xml",
        archive + nfe["accessKey"].get<std::string>() + "-cce-"})
    EXPECT_TRUE(has(files, f)) << f << " missing from " << ::testing::PrintToString(files);
  for (const char* d : {"logs", "logs/outbox", "storage", "storage/xmls", "storage/debug_prints"})
    EXPECT_TRUE(has(dirs, d)) << d;
}

}  // namespace
}  // namespace korvana::testing
