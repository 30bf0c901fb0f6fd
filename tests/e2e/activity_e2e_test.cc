// The recent activity and the diagnostics archive through the fiscal API
// against the fake SEFAZ: each operation route records one entry whatever
// its outcome, and the home page's "POST /diagnostico" hands out an archive
// that holds the station's state but none of the companies' secrets, and
// only to the home page itself.
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/fiscal_routes/diagnostics.h"
#include "core/activity/activity_log.h"
#include "tests/e2e/e2e_test_base.h"

namespace korvana::e2e {
namespace {

namespace fs = std::filesystem;
using activity::Desfecho;
using activity::Operacao;

// The newest entry of the agent's activity log.
activity::ActivityEntry Last(const AgentHarness& agent) {
  // Entries are read oldest first, so the newest is at the back. An empty log gives a default
  // entry instead of calling back() on an empty vector, which would be undefined; the caller's
  // comparisons then fail in the ordinary way.
  auto all = agent.fiscal().activity_log().entries();
  return all.empty() ? activity::ActivityEntry{} : all.back();
}

// What a test needs of an HTTP answer. A status of 0 means that no answer came at all.
struct Posted {
  int status = 0;
  std::string content_type, body;
};

// A POST to the diagnostics route with the given headers.
Posted PostDiagnostics(int port, const httplib::Headers& headers) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30);
  auto r = client.Post(fiscal_routes::kDiagnosticsPath, headers, "{}", "application/json");
  // A lost connection or a timeout gives status 0, which matches neither the 200 nor the 403 the
  // tests expect, so it shows up as a failed check and not as a null result being read.
  if (!r) return {};
  return {r->status, r->get_header_value("Content-Type"), r->body};
}

// Runs first: the contingency test below leaves an outage known.
TEST(DiagnosticsE2ETest, ArchiveHoldsTheStationsStateAndNoSecret) {
  AgentHarness& agent = AgentHarness::Get();
  const Company& a = agent.loja_a();
  const Company& b = agent.loja_b();
  // The companies as a front end registers them, the technical responsible
  // with its CSRT.
  const std::string csrt = "G8063VRTNDMO886SFNK5LDUDEI24XJ22";
  // InitBody leaves the CSRT out, so its id and value are added here. Without them the "csrt"
  // check on configuracao.json below would have nothing to report as present.
  Json init = InitBody({a, b});
  init["developer"]["idCsrt"] = 1;
  init["developer"]["csrt"] = csrt;
  ASSERT_EQ(agent.Post("/api/fiscal/init", init).status, 200);
  // This sale must stay the last operation before the archive is asked for: its access key is
  // compared below with the last entry of atividade.json.
  Json sold = agent.Post("/api/fiscal/emit", agent.Sale(a)).body;
  ASSERT_EQ(sold["status"], "authorized") << sold.dump();
  // A careless component that logged secrets: the archive's second guard.
  spdlog::warn("Teste de vazamento: senha {} csc {} csrt {} certificado {}", a.password, b.csc,
               csrt, a.cert.pfx_base64.substr(0, 300));

  // Everything that must not turn up in the archive. The page token is in the list too, because
  // the request for the archive itself carries it.
  std::vector<std::string> secrets = {a.password, a.csc, a.csc_producao, b.password,
                                      b.csc,      b.csc_producao, csrt, agent.page_token()};
  for (const Company* c : {&a, &b}) {
    const std::string& pfx = c->cert.pfx_base64;
    // The certificate is cut into pieces of 48 characters, so a leak of only part of it is found
    // as well. A text of 100 characters gives the pieces at 0 and 48, and the last 4 characters
    // are left out. The 300 characters logged above cover six whole pieces.
    for (size_t at = 0; at + 48 <= pfx.size(); at += 48) secrets.push_back(pfx.substr(at, 48));
    // The private key's own PEM lines.
    std::istringstream key(testing::ReadFile(c->cert.key_pem_path));
    // Only the long lines of the key's body count. A short last line could match other text by
    // chance, and the lines with dashes hold no key material; their "PRIVATE KEY" wording is
    // searched for separately below.
    for (std::string line; std::getline(key, line);)
      if (line.size() >= 40 && line.find("-----") == std::string::npos) secrets.push_back(line);
  }

  const std::string own = "http://127.0.0.1:" + std::to_string(agent.port());
  const Posted got = PostDiagnostics(
      agent.port(), {{"Origin", own}, {http::kPageTokenHeader, agent.page_token()}});
  ASSERT_EQ(got.status, 200) << got.body.substr(0, 500);
  EXPECT_EQ(got.content_type, "application/zip");

  testing::TempDir dir;
  testing::WriteFile(dir / "diag.zip", got.body);
  // The archive is opened by the system's unzip, not by the agent's own code, so this also shows
  // that another program can read it. The test needs that command on the machine.
  auto unpacked = testing::RunCommand({"unzip", "-q", dir / "diag.zip", "-d", dir / "out"});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  const std::string root = dir / "out/korvana-diagnostico";
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(root))
    files[e.path().filename().string()] = testing::ReadFile(e.path().string());
  // Seven files in all, together with the seven names checked next, means that the archive holds
  // exactly these and no extra one.
  ASSERT_EQ(files.size(), 7u);
  for (const char* name : {"LEIA-ME.txt", "agente.json", "configuracao.json", "status.json",
                           "atividade.json", "contagens.json", "log.txt"})
    EXPECT_EQ(files.count(name), 1u) << name;

  // Nothing secret, in any file or in the archive's raw bytes.
  for (const std::string& secret : secrets) {
    // Compression hides plain text from a search of the raw bytes, so the unpacked files are
    // searched too. The raw search still covers entries stored without compression and the
    // archive's own headers.
    EXPECT_EQ(got.body.find(secret), std::string::npos) << "secret in the archive: " << secret;
    for (const auto& [name, text] : files)
      EXPECT_EQ(text.find(secret), std::string::npos) << name << " holds " << secret;
  }
  EXPECT_EQ(got.body.find("PRIVATE KEY"), std::string::npos);

  // What the technician gets.
  const Json agente = Json::parse(files["agente.json"]);
  EXPECT_EQ(agente["system"], "Linux");
  EXPECT_FALSE(agente["agentVersion"].get<std::string>().empty());
  const Json cfg = Json::parse(files["configuracao.json"]);
  ASSERT_EQ(cfg["companies"].size(), 2u) << cfg.dump();
  EXPECT_EQ(cfg["companies"][0]["companyId"], "loja-a");
  EXPECT_EQ(cfg["companies"][0]["cnpj"], a.cnpj);
  EXPECT_EQ(cfg["companies"][0]["state"], "PR");
  // For a secret the archive tells only that a value is there, never the value, which is enough to
  // see whether a company was registered completely.
  EXPECT_EQ(cfg["companies"][0]["certificate"], "presente");
  EXPECT_EQ(cfg["companies"][0]["cscHomologacao"], "presente");
  EXPECT_EQ(cfg["companies"][0]["csrt"], "presente");
  EXPECT_TRUE(cfg["stationSettings"].contains("otherKeys"));
  const Json activity = Json::parse(files["atividade.json"]);
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity.back()["accessKey"], sold["accessKey"]);
  EXPECT_EQ(activity.back()["outcome"], "autorizado");
  const Json counts = Json::parse(files["contagens.json"]);
  // A lower bound, since the harness is shared by the whole process and other tests may have left
  // results pending. The outbox has to be empty, so no untransmitted contingency may come before
  // this test.
  EXPECT_GE(counts["pendingResults"].get<int>(), 1);
  EXPECT_EQ(counts["outboxEmissions"], 0);
  // The same as "GET /api/fiscal/status".
  const Json status = Json::parse(files["status.json"]);
  EXPECT_TRUE(status.contains("services"));
  // The count in the archive is compared with the live route, so nothing that adds or removes a
  // pending result may run between the two requests.
  EXPECT_EQ(status["pendingResults"], agent.Get("/api/fiscal/status").body["pendingResults"]);
  EXPECT_NE(files["log.txt"].find("Estação inicializada: 2 empresas no registro"),
            std::string::npos);
  EXPECT_NE(files["log.txt"].find("Teste de vazamento: senha [removido] csc [removido] csrt "
                                  "[removido] certificado [removido]"),
            std::string::npos);

  // Only the home page itself, with the page's token.
  const std::string token = agent.page_token();
  // Each row departs from the accepted request in one respect, the token or the origin, so a 403
  // can be traced to that one condition. The rows about the origin carry the valid token, to show
  // that the token alone does not open the route.
  const struct {
    const char* what;
    httplib::Headers headers;
  } refused[] = {
      {"no token", {{"Origin", own}}},
      {"a guessed token", {{"Origin", own}, {http::kPageTokenHeader, "adivinhado"}}},
      {"another origin", {{"Origin", "https://pdv.example.com"}, {http::kPageTokenHeader, token}}},
      {"another page", {{"Referer", "https://pdv.example.com/"}, {http::kPageTokenHeader, token}}},
      {"no origin at all", {{http::kPageTokenHeader, token}}},
  };
  for (const auto& r : refused) {
    const Posted p = PostDiagnostics(agent.port(), r.headers);
    EXPECT_EQ(p.status, 403) << r.what;
    EXPECT_NE(p.content_type, "application/zip") << r.what;
  }
}

class ActivityE2ETest : public E2ETest {};

// One request follows another, and after each the newest log entry is read, so an extra operation
// slipped in between would be the one checked. The first sale is reused further down: its key gets
// the correction letter and is then canceled.
TEST_F(ActivityE2ETest, EveryOperationIsRecordedWithItsOutcome) {
  // Authorized emission.
  const Json doc = agent_->Post("/api/fiscal/emit", agent_->Sale(agent_->loja_a())).body;
  ASSERT_EQ(doc["status"], "authorized") << doc.dump();
  auto e = Last(*agent_);
  EXPECT_EQ(e.operacao, Operacao::kEmissao);
  EXPECT_EQ(e.company_id, "loja-a");
  EXPECT_EQ(e.uf, "PR");
  EXPECT_EQ(e.modelo, "65");
  EXPECT_EQ(e.chave, doc["accessKey"]);
  EXPECT_EQ(e.desfecho, Desfecho::kAutorizado);
  EXPECT_EQ(e.cstat, 100);
  EXPECT_TRUE(e.sefaz_respondeu);
  // Shows that the end time was really set: a default time point is the clock's epoch, decades
  // away from now.
  EXPECT_LT(std::chrono::system_clock::now() - e.fim, std::chrono::minutes(1));

  // Rejected by SEFAZ.
  agent_->sefaz().SetScenario(R"({"autorizacao": "225", "campo": "NCM"})");
  // Another company and another model than in the step before, so a field left over from the
  // previous entry would be noticed.
  Json rejected = agent_->Post("/api/fiscal/emit", agent_->Sale(agent_->loja_b(), "55")).body;
  agent_->sefaz().SetScenario("{}");
  EXPECT_EQ(rejected["status"], "rejected") << rejected.dump();
  e = Last(*agent_);
  EXPECT_EQ(e.company_id, "loja-b");
  EXPECT_EQ(e.modelo, "55");
  EXPECT_EQ(e.desfecho, Desfecho::kRejeitado);
  EXPECT_EQ(e.cstat, 225);
  EXPECT_FALSE(e.mensagem.empty());
  EXPECT_TRUE(e.sefaz_respondeu);

  // Not carried out: unknown company, validation, a body that is not JSON.
  Json stranger = agent_->Sale(agent_->loja_a());
  stranger["companyId"] = "nao-registrada";
  // The id is recorded as it was sent, although no such company is registered, so the log still
  // shows who asked.
  EXPECT_EQ(agent_->Post("/api/fiscal/emit", stranger).status, 400);
  e = Last(*agent_);
  EXPECT_EQ(e.company_id, "nao-registrada");
  EXPECT_EQ(e.desfecho, Desfecho::kErro);
  EXPECT_EQ(e.mensagem, "Empresa não carregada na memória.");
  EXPECT_FALSE(e.sefaz_respondeu);

  Json invalid = agent_->Sale(agent_->loja_a());
  invalid["items"] = Json::array();
  Answer v = agent_->Post("/api/fiscal/emit", invalid);
  EXPECT_EQ(v.body["status"], "error") << v.body.dump();
  e = Last(*agent_);
  EXPECT_EQ(e.desfecho, Desfecho::kErro);
  // The log may keep a shortened message, so the answer's text is cut to the same length before
  // the two are compared.
  EXPECT_EQ(e.mensagem, v.body["message"].get<std::string>().substr(0, e.mensagem.size()));

  httplib::Client client("127.0.0.1", agent_->port());
  // Sent with a client of its own because the harness's Post always sends JSON. The body cannot be
  // read, so the operation recorded can only come from the route that was called.
  auto raw = client.Post("/api/fiscal/cancel", "não é JSON", "text/plain");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 415);
  e = Last(*agent_);
  EXPECT_EQ(e.operacao, Operacao::kCancelamento);
  EXPECT_EQ(e.desfecho, Desfecho::kErro);

  // The events.
  const std::string key = doc["accessKey"];
  Answer cce = agent_->Post("/api/fiscal/cce",
                            {{"companyId", "loja-a"},
                             {"accessKey", key},
                             {"correctionText", "Corrigir a descricao do produto para lata 350ml"}});
  EXPECT_EQ(cce.body["status"], "authorized") << cce.body.dump();
  e = Last(*agent_);
  EXPECT_EQ(e.operacao, Operacao::kCartaCorrecao);
  EXPECT_EQ(e.chave, key);
  // The request names no model, so the 65 cannot have been copied from its body; the access key
  // carries the model among its digits.
  EXPECT_EQ(e.modelo, "65");
  EXPECT_EQ(e.desfecho, Desfecho::kAutorizado);
  EXPECT_EQ(e.cstat, 135);

  Answer cancel = agent_->Post("/api/fiscal/cancel",
                               {{"companyId", "loja-a"},
                                {"accessKey", key},
                                {"protocol", doc["protocol"]},
                                {"justification", "Cliente desistiu da compra no caixa"}});
  EXPECT_EQ(cancel.body["status"], "canceled") << cancel.body.dump();
  e = Last(*agent_);
  EXPECT_EQ(e.operacao, Operacao::kCancelamento);
  EXPECT_EQ(e.chave, key);
  // The answer says "canceled" but the entry says authorized: the outcome tells how the operation
  // ended, not what state the document is in. The same holds for "inutilized" below.
  EXPECT_EQ(e.desfecho, Desfecho::kAutorizado);

  Answer inut = agent_->Post("/api/fiscal/inutilization",
                             {{"companyId", "loja-b"},
                              {"year", "26"},
                              {"model", "55"},
                              {"series", 1},
                              {"initialNumber", 900},
                              {"finalNumber", 905},
                              {"justification", "Numeracao pulada por falha no PDV"}});
  EXPECT_EQ(inut.body["status"], "inutilized") << inut.body.dump();
  e = Last(*agent_);
  EXPECT_EQ(e.operacao, Operacao::kInutilizacao);
  EXPECT_EQ(e.modelo, "55");
  // The request covers a range of six numbers, 900 to 905, and no single document, so there is no
  // access key to record.
  EXPECT_EQ(e.chave, "");
  EXPECT_EQ(e.cstat, 102);

  // Contingency (SEFAZ unreachable), then its transmission.
  agent_->UseTable(agent_->DeadTable());
  Json offline = agent_->Post("/api/fiscal/emit", agent_->Sale(agent_->loja_b())).body;
  // The working table is put back before anything is asserted. A failing ASSERT leaves the test at
  // once, and the shared agent would otherwise stay cut off from SEFAZ for the tests that follow.
  agent_->UseTable(agent_->sefaz_table());
  ASSERT_EQ(offline["status"], "contingency") << offline.dump();
  e = Last(*agent_);
  EXPECT_EQ(e.desfecho, Desfecho::kContingencia);
  EXPECT_EQ(e.chave, offline["accessKey"]);
  EXPECT_EQ(e.cstat, 0);
  EXPECT_FALSE(e.sefaz_respondeu) << "no SEFAZ answer time for a contingency";

  // The request carries only the company, the XML and the environment, so the key and the model
  // expected below have to come out of the XML. The key must be the one issued offline, since
  // transmission sends the same document and makes no new one.
  Answer sent = agent_->Post("/api/fiscal/transmit", {{"companyId", "loja-b"},
                                                      {"xmlBase64", offline["xmlBase64"]},
                                                      {"environment", 2}});
  EXPECT_EQ(sent.body["status"], "authorized") << sent.body.dump();
  e = Last(*agent_);
  EXPECT_EQ(e.operacao, Operacao::kTransmissao);
  EXPECT_EQ(e.company_id, "loja-b");
  EXPECT_EQ(e.chave, offline["accessKey"]);
  EXPECT_EQ(e.modelo, "65");
  EXPECT_EQ(e.desfecho, Desfecho::kAutorizado);
  EXPECT_EQ(e.cstat, 100);
}

}  // namespace
}  // namespace korvana::e2e
