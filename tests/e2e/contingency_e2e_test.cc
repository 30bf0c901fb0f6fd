// Offline contingency through the HTTP API against the fake SEFAZ: an NFC-e
// whose authorization cannot reach SEFAZ is issued in contingency (an NF-e
// fails instead), and is transmitted later without touching the pending
// results store or the archive; transmission refusals and failures.
#include <algorithm>
#include <chrono>
#include <string>

#include "tests/e2e/e2e_test_base.h"
#include "tests/e2e/emission_checks.h"
#include "toolkit/xml.h"

namespace korvana::e2e {
namespace {

using EmissionE2ETest = E2ETest;

// Checks a contingency result and its document; returns the document's key.
void ExpectContingency(AgentHarness& agent, const Json& sale, const Json& r) {
  // The result is checked first, then the document decoded from it. EXPECT failures let the
  // remaining checks run, so one bad run can report several differences.
  EXPECT_EQ(r["status"], "contingency");
  EXPECT_EQ(r["protocol"], "");
  EXPECT_EQ(r["totals"], Json({{"totalProducts", 12.25}, {"totalDocument", 12.25}}));
  EXPECT_EQ(
      r["sefaz"],
      Json({{"cStat", 0}, {"message", "Emitido em contingência offline devido a falha de rede"}}));
  const std::string key = r["accessKey"];
  // A key of another length leaves this helper at once, so the fixed index below is never read out
  // of range. ASSERT returns only from this function: the calling test carries on, though it is
  // marked as failed.
  ASSERT_EQ(key.size(), 44u);
  // The 44 digits are state (2), year and month (4), CNPJ (14), model (2), series (3), number (9),
  // tpEmis (1), random code (8) and check digit (1). 2+4+14+2+3+9 = 34, the index of tpEmis.
  EXPECT_EQ(key[34], '9');  // tpEmis inside the key
  nfe::XmlDoc doc = nfe::ParseXml(FromBase64(r["xmlBase64"]));
  EXPECT_EQ(nfe::LocalName(doc.root()), "NFe");
  EXPECT_EQ(*nfe::Attribute(nfe::FindFirst(doc, "//nfe:infNFe"), "Id"), "NFe" + key);
  EXPECT_EQ(Text(doc, "tpEmis"), "9");
  EXPECT_EQ(Text(doc, "xJust"), "Falha de comunicacao com a SEFAZ no momento da emissao");
  EXPECT_NE(Text(doc, "dhCont"), "<none>");
  // Off-line QR code: key|2|tpAmb|dd|vNF|digVal|cIdToken|hash.
  const std::string qr = Text(doc, "qrCode");
  const std::string p = qr.substr(qr.find("p=") + 2);
  // Eight fields need seven bars. The on-line form, key|2|tpAmb|cIdToken|hash, has four, so a
  // document issued with the wrong form fails here.
  EXPECT_EQ(std::count(p.begin(), p.end(), '|'), 7) << qr;
  EXPECT_NE(p.find("|12.25|"), std::string::npos) << qr;
  ExpectStoredAndArchived(agent, sale, r);
}

TEST_F(EmissionE2ETest, NfceGoesIntoContingencyWhenTheAuthorizationTimesOut) {
  // Only the authorization is held back. The delay must stay longer than the agent's own wait, or
  // the answer would arrive in time and the sale would simply be authorized.
  agent_->sefaz().SetScenario(
      R"({"falha": "delay", "atraso_ms": 11500, "falha_em": ["NFeAutorizacao4"]})");
  Json sale = agent_->Sale(agent_->loja_a());
  auto start = std::chrono::steady_clock::now();
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ExpectContingency(*agent_, sale, a.body);
  // The lower bound shows that the agent really waited for an answer; the upper one, equal to the
  // 11500 ms delay, shows that it gave up before the fake SEFAZ replied. Change the bounds
  // together with the delay.
  EXPECT_GE(seconds, 9.5);
  EXPECT_LT(seconds, 11.5);
  // Output() ends the capture, so it is called after the request; the fixture's TearDown then
  // reuses the same text.
  EXPECT_NE(Output().find("\n[!] Falha de comunicação com a SEFAZ. Ativando contingência offline "
                          "para NFC-e...\n"),
            std::string::npos);
}

TEST_F(EmissionE2ETest, NfceGoesIntoContingencyForEveryKindOfNetworkFailure) {
  struct Case {
    const char* name;
    const char* scenario;  // empty: the table names a port where nothing listens
  } cases[] = {
      {"connection refused", ""},
      {"connection closed", R"({"falha": "close", "falha_em": ["NFeAutorizacao4"]})"},
      {"HTTP 503", R"({"falha": "http503", "falha_em": ["NFeAutorizacao4"]})"},
      {"no SOAP answer", R"({"falha": "nosoap", "falha_em": ["NFeAutorizacao4"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.scenario) {
      // An earlier case may have left the dead table in use. Without this switch the next failure
      // would never reach the fake SEFAZ, and the case would pass as another refused connection.
      agent_->UseTable(agent_->sefaz_table());
      agent_->sefaz().SetScenario(c.scenario);
    } else {
      agent_->UseTable(agent_->DeadTable());
    }
    Json sale = agent_->Sale(agent_->loja_b());
    Answer a = agent_->Post("/api/fiscal/emit", sale);
    ASSERT_EQ(a.status, 200) << a.body.dump();
    ExpectContingency(*agent_, sale, a.body);
  }
}

TEST_F(EmissionE2ETest, NfeCannotGoIntoContingencyAndFailsWithNothingStored) {
  agent_->UseTable(agent_->DeadTable());
  Json sale = agent_->Sale(agent_->loja_a(), "55");
  // The agent and its archive are shared between tests, so the directory may already hold files;
  // the test compares counts instead of expecting zero.
  const size_t archived = FilesIn(agent_->ArchivePath("loja-a", ""));
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  ASSERT_EQ(a.status, 500);
  const std::string msg = a.body["message"];
  EXPECT_EQ(a.body["status"], "error");
  // rfind with position 0 can match only at the start, which makes this a "starts with" check.
  EXPECT_EQ(msg.rfind("Falha na emissão: Sefaz inacessível e o modelo 55 não suporta contingência "
                      "offline. Erro: ",
                      0),
            0u)
      << msg;
  // A message longer than the prefix proves that the underlying error was appended. Both copies of
  // the prefix must be changed together.
  EXPECT_GT(msg.size(), std::string("Falha na emissão: Sefaz inacessível e o modelo 55 não suporta "
                                    "contingência offline. Erro: ")
                            .size());
  EXPECT_FALSE(Pending().contains(sale["documentId"].get<std::string>()));
  EXPECT_EQ(FilesIn(agent_->ArchivePath("loja-a", "")), archived);
  EXPECT_NE(Output().find("Traceback (falha em emitir_nota)"), std::string::npos);
}

TEST_F(EmissionE2ETest, ContingencyDocumentIsTransmittedLaterWithoutTouchingStoreOrArchive) {
  agent_->UseTable(agent_->DeadTable());
  Json sale = agent_->Sale(agent_->loja_a());
  Json issued = agent_->Post("/api/fiscal/emit", sale).body;
  ASSERT_EQ(issued["status"], "contingency") << issued.dump();
  agent_->UseTable(agent_->sefaz_table());
  const std::string archived =
      agent_->ArchivePath("loja-a", issued["accessKey"].get<std::string>() + ".xml");
  // The snapshot is taken after the issue and before the transmission, so it already holds the
  // contingency result and any later difference comes from the transmission.
  const Json pending_before = Pending();

  // The request carries no documentId: the company and the document are all the transmission gets.
  Json transmit = {{"companyId", "loja-a"}, {"xmlBase64", issued["xmlBase64"]}};
  Answer t = agent_->Post("/api/fiscal/transmit", transmit);
  ASSERT_EQ(t.status, 200) << t.body.dump();
  EXPECT_EQ(t.body["status"], "authorized");
  EXPECT_FALSE(t.body["protocol"].get<std::string>().empty());
  EXPECT_EQ(t.body["sefaz"], Json({{"cStat", 100}, {"message", "Autorizado o uso da NF-e"}}));
  EXPECT_FALSE(t.body.contains("accessKey"));
  EXPECT_FALSE(t.body.contains("totals"));
  nfe::XmlDoc proc = nfe::ParseXml(FromBase64(t.body["xmlBase64"]));
  EXPECT_EQ(nfe::LocalName(proc.root()), "nfeProc");
  EXPECT_EQ(Text(proc, "chNFe"), issued["accessKey"]);
  EXPECT_EQ(Text(proc, "tpEmis"), "9");

  EXPECT_EQ(Pending(), pending_before);
  // The archive still holds the bare NFe as issued, while the transmission answered with an
  // nfeProc; the caller has to keep that one.
  EXPECT_EQ(testing::ReadFile(archived), FromBase64(issued["xmlBase64"]));

  // Sent again, SEFAZ answers that it already has it (204): the document
  // counts as authorized and the answer carries the caller's own XML.
  Answer again = agent_->Post("/api/fiscal/transmit", transmit);
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["status"], "authorized");
  EXPECT_EQ(again.body["sefaz"]["cStat"], 204);
  EXPECT_EQ(again.body["xmlBase64"], issued["xmlBase64"]);
}

TEST_F(EmissionE2ETest, TransmissionRefusalsAndFailures) {
  agent_->UseTable(agent_->DeadTable());
  Json issued = agent_->Post("/api/fiscal/emit", agent_->Sale(agent_->loja_b())).body;
  ASSERT_EQ(issued["status"], "contingency") << issued.dump();
  // The same request is sent unchanged to a dead port and then to a refusing SEFAZ, so only the
  // other side differs between the two outcomes.
  Json transmit = {{"companyId", "loja-b"}, {"xmlBase64", issued["xmlBase64"]}, {"environment", 2}};

  // SEFAZ still unreachable: 500 with the transmission's prefix.
  Answer down = agent_->Post("/api/fiscal/transmit", transmit);
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(
      down.body["message"].get<std::string>().rfind("Erro na retentativa de contingência: ", 0),
      0u);

  agent_->UseTable(agent_->sefaz_table());
  agent_->sefaz().SetScenario(R"({"autorizacao": "539"})");
  Answer refused = agent_->Post("/api/fiscal/transmit", transmit);
  ASSERT_EQ(refused.status, 200) << refused.body.dump();
  EXPECT_EQ(refused.body["status"], "rejected");
  EXPECT_EQ(refused.body["sefaz"]["cStat"], 539);
  // A refusal is a normal 200 answer and hands back the caller's document unchanged, so it can be
  // sent again.
  EXPECT_EQ(refused.body["xmlBase64"], issued["xmlBase64"]);

  for (const char* bad : {"!!!", "bm8gZGV2ZSBzZXIgeG1s"}) {  // nothing / "no deve ser xml"
    Answer a = agent_->Post("/api/fiscal/transmit", {{"companyId", "loja-b"}, {"xmlBase64", bad}});
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(
        a.body["message"].get<std::string>().rfind("Erro na retentativa de contingência: ", 0), 0u)
        << a.body.dump();
  }
  // The XML is a valid one issued above, which leaves the unknown company as the only reason for
  // the 400.
  Answer unknown = agent_->Post("/api/fiscal/transmit", {{"companyId", "nunca-iniciada"},
                                                         {"xmlBase64", issued["xmlBase64"]}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, Json({{"status", "error"}, {"message", "Empresa não carregada."}}));
}

}  // namespace
}  // namespace korvana::e2e
