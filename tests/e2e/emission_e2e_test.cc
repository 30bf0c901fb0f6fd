// Emission and contingency transmission through the HTTP API against the fake
// SEFAZ: every outcome, with what it leaves in the pending results store and
// the XML archive.
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/e2e/e2e_test_base.h"
#include "toolkit/xml.h"

namespace korvana::e2e {
namespace {

namespace fs = std::filesystem;

using EmissionE2ETest = E2ETest;

std::string Text(const nfe::XmlDoc& doc, const std::string& tag) {
  auto t = nfe::TextAt(doc.root(), "//nfe:" + tag);
  return t ? *t : std::string("<none>");
}

std::string Sha1Hex(const std::string& s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string hex;
  char buf[3];
  for (unsigned char b : md) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    hex += buf;
  }
  return hex;
}

size_t FilesIn(const std::string& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// The checks every emission result with a document shares: stored under its
// transaction id, and archived as {accessKey}.xml with the answer's bytes.
void ExpectStoredAndArchived(AgentHarness& agent, const Json& sale, const Json& result) {
  Json pending = agent.Get("/api/fiscal/pending").body;
  ASSERT_TRUE(pending.contains(sale["documentId"].get<std::string>()));
  EXPECT_EQ(pending[sale["documentId"].get<std::string>()], result);
  const std::string file =
      agent.ArchivePath(sale["companyId"], result["accessKey"].get<std::string>() + ".xml");
  ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(testing::ReadFile(file), FromBase64(result["xmlBase64"]));
}

TEST_F(EmissionE2ETest, AuthorizedNfceAndNfeAreStoredArchivedAndCarryTheirQrCode) {
  for (const char* model : {"65", "55"}) {
    SCOPED_TRACE(model);
    Json sale = agent_->Sale(agent_->loja_a(), model);
    Answer a = agent_->Post("/api/fiscal/emit", sale);
    ASSERT_EQ(a.status, 200) << a.body.dump();
    const Json& r = a.body;
    EXPECT_EQ(r["status"], "authorized");
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "accessKey", "protocol", "xmlBase64",
                                              "totals", "sefaz"}));
    ASSERT_EQ(r["accessKey"].get<std::string>().size(), 44u);
    EXPECT_EQ(r["accessKey"].get<std::string>().substr(20, 2), model);
    EXPECT_FALSE(r["protocol"].get<std::string>().empty());
    EXPECT_EQ(r["totals"], Json({{"totalProducts", 12.25}, {"totalDocument", 12.25}}));
    EXPECT_EQ(r["sefaz"], Json({{"cStat", 100}, {"message", "Autorizado o uso da NF-e"}}));

    nfe::XmlDoc doc = nfe::ParseXml(FromBase64(r["xmlBase64"]));
    EXPECT_EQ(nfe::LocalName(doc.root()), "nfeProc");
    EXPECT_EQ(Text(doc, "chNFe"), r["accessKey"]);
    EXPECT_EQ(Text(doc, "nProt"), r["protocol"]);
    EXPECT_EQ(Text(doc, "tpEmis"), "1");
    if (std::string(model) == "65") {
      // On-line QR code with the homologation CSC: key|2|tpAmb|cIdToken|hash.
      const std::string qr = Text(doc, "qrCode");
      const std::string base = r["accessKey"].get<std::string>() + "|2|2|1";
      EXPECT_NE(qr.find("p=" + base + "|" + Sha1Hex(base + agent_->loja_a().csc)),
                std::string::npos)
          << qr;
      EXPECT_EQ(nfe::FindFirst(doc, "//nfe:dest"), nullptr);  // anonymous sale
    } else {
      EXPECT_EQ(Text(doc, "dest/nfe:CPF"), "12345678909");
    }
    ExpectStoredAndArchived(*agent_, sale, r);
  }
}

TEST_F(EmissionE2ETest, ProductionUsesTheProductionCscPair) {
  Json sale = agent_->Sale(agent_->loja_b());
  sale["environment"] = 1;
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_EQ(a.body["status"], "authorized") << a.body.dump();
  nfe::XmlDoc doc = nfe::ParseXml(FromBase64(a.body["xmlBase64"]));
  EXPECT_EQ(Text(doc, "tpAmb"), "1");
  const std::string base = a.body["accessKey"].get<std::string>() + "|2|1|2";
  EXPECT_NE(Text(doc, "qrCode").find(base + "|" + Sha1Hex(base + agent_->loja_b().csc_producao)),
            std::string::npos);
}

TEST_F(EmissionE2ETest, FormFieldsSentByTheFrontEndHaveNoEffect) {
  Json sale = agent_->Sale(agent_->loja_a());
  sale["formaEmissao"] = "9";
  sale["isContingency"] = true;
  sale["justificativaContingencia"] = "enviado pelo caixa, deve ser ignorado";
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  ASSERT_EQ(a.body["status"], "authorized") << a.body.dump();
  nfe::XmlDoc doc = nfe::ParseXml(FromBase64(a.body["xmlBase64"]));
  EXPECT_EQ(Text(doc, "tpEmis"), "1");
  EXPECT_EQ(nfe::FindFirst(doc, "//nfe:xJust"), nullptr);
}

// Checks a contingency result and its document; returns the document's key.
void ExpectContingency(AgentHarness& agent, const Json& sale, const Json& r) {
  EXPECT_EQ(r["status"], "contingency");
  EXPECT_EQ(r["protocol"], "");
  EXPECT_EQ(r["totals"], Json({{"totalProducts", 12.25}, {"totalDocument", 12.25}}));
  EXPECT_EQ(
      r["sefaz"],
      Json({{"cStat", 0}, {"message", "Emitido em contingência offline devido a falha de rede"}}));
  const std::string key = r["accessKey"];
  ASSERT_EQ(key.size(), 44u);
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
  EXPECT_EQ(std::count(p.begin(), p.end(), '|'), 7) << qr;
  EXPECT_NE(p.find("|12.25|"), std::string::npos) << qr;
  ExpectStoredAndArchived(agent, sale, r);
}

TEST_F(EmissionE2ETest, NfceGoesIntoContingencyWhenTheAuthorizationTimesOut) {
  agent_->sefaz().SetScenario(
      R"({"falha": "delay", "atraso_ms": 11500, "falha_em": ["NFeAutorizacao4"]})");
  Json sale = agent_->Sale(agent_->loja_a());
  auto start = std::chrono::steady_clock::now();
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ExpectContingency(*agent_, sale, a.body);
  EXPECT_GE(seconds, 9.5);
  EXPECT_LT(seconds, 11.5);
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
  const size_t archived = FilesIn(agent_->ArchivePath("loja-a", ""));
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  ASSERT_EQ(a.status, 500);
  const std::string msg = a.body["message"];
  EXPECT_EQ(a.body["status"], "error");
  EXPECT_EQ(msg.rfind("Falha na emissão: Sefaz inacessível e o modelo 55 não suporta contingência "
                      "offline. Erro: ",
                      0),
            0u)
      << msg;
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
  const Json pending_before = Pending();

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
  EXPECT_EQ(refused.body["xmlBase64"], issued["xmlBase64"]);

  for (const char* bad : {"!!!", "bm8gZGV2ZSBzZXIgeG1s"}) {  // nothing / "no deve ser xml"
    Answer a = agent_->Post("/api/fiscal/transmit", {{"companyId", "loja-b"}, {"xmlBase64", bad}});
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(
        a.body["message"].get<std::string>().rfind("Erro na retentativa de contingência: ", 0), 0u)
        << a.body.dump();
  }
  Answer unknown = agent_->Post("/api/fiscal/transmit", {{"companyId", "nunca-iniciada"},
                                                         {"xmlBase64", issued["xmlBase64"]}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, Json({{"status", "error"}, {"message", "Empresa não carregada."}}));
}

TEST_F(EmissionE2ETest, DuplicateIsRecoveredFromSefaz) {
  agent_->sefaz().SetScenario(R"({"autorizacao": "204", "consulta": "150"})");
  Json sale = agent_->Sale(agent_->loja_a());
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const Json& r = a.body;
  EXPECT_EQ(r["status"], "authorized");
  EXPECT_EQ(r["sefaz"]["cStat"], 150);
  EXPECT_EQ(
      r["sefaz"]["message"].get<std::string>().rfind("Nota recuperada com sucesso (Sefaz: ", 0),
      0u);
  EXPECT_FALSE(r["protocol"].get<std::string>().empty());
  EXPECT_EQ(r["totals"], Json({{"totalProducts", 12.25}, {"totalDocument", 12.25}}));
  nfe::XmlDoc doc = nfe::ParseXml(FromBase64(r["xmlBase64"]));
  ASSERT_EQ(nfe::LocalName(doc.root()), "nfeProc");
  EXPECT_EQ(*nfe::Attribute(doc.root(), "versao"), "4.00");
  std::vector<std::string> children;
  for (xmlNodePtr c = doc.root()->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) children.push_back(std::string(nfe::LocalName(c)));
  EXPECT_EQ(children, (std::vector<std::string>{"NFe", "protNFe"}));
  EXPECT_EQ(*nfe::Attribute(nfe::FindFirst(doc, "//nfe:infNFe"), "Id"),
            "NFe" + r["accessKey"].get<std::string>());
  EXPECT_EQ(Text(doc, "protNFe/nfe:infProt/nfe:nProt"), r["protocol"]);
  ExpectStoredAndArchived(*agent_, sale, r);
  EXPECT_NE(Output().find("\n[i] Duplicidade detectada (204). Tentando resgatar XML da Sefaz...\n"),
            std::string::npos);
}

TEST_F(EmissionE2ETest, TheSameSaleSentTwiceIsIssuedOnce) {
  Json sale = agent_->Sale(agent_->loja_b());
  Json first = agent_->Post("/api/fiscal/emit", sale).body;
  ASSERT_EQ(first["status"], "authorized") << first.dump();
  Json second = agent_->Post("/api/fiscal/emit", sale).body;  // the till retries
  ASSERT_EQ(second["status"], "authorized") << second.dump();
  EXPECT_EQ(second["accessKey"], first["accessKey"]);
  EXPECT_EQ(second["protocol"], first["protocol"]);
  EXPECT_EQ(Pending()[sale["documentId"].get<std::string>()], second);
}

TEST_F(EmissionE2ETest, DuplicateThatCannotBeRecoveredIsRejected) {
  // The query answers that the note is unknown (217).
  agent_->sefaz().SetScenario(R"({"autorizacao": "204", "consulta": "217"})");
  Json sale = agent_->Sale(agent_->loja_a());
  Json r = agent_->Post("/api/fiscal/emit", sale).body;
  EXPECT_EQ(r["status"], "rejected") << r.dump();
  EXPECT_EQ(r["accessKey"].get<std::string>().size(), 44u);
  EXPECT_EQ(r["protocol"], "");
  EXPECT_EQ(r["xmlBase64"], "");
  EXPECT_EQ(r["totals"], Json::object());
  EXPECT_EQ(r["sefaz"]["cStat"], 217);
  EXPECT_EQ(
      r["sefaz"]["message"].get<std::string>().rfind("Não foi possível recuperar a nota: ", 0), 0u);
  EXPECT_EQ(Pending()[sale["documentId"].get<std::string>()], r);
  EXPECT_FALSE(Exists(agent_->ArchivePath("loja-a", r["accessKey"].get<std::string>() + ".xml")));

  // The query cannot connect: the authorization's own 204 stands.
  agent_->sefaz().SetScenario(R"({"autorizacao": "204", "consulta": "none"})");
  Json sale2 = agent_->Sale(agent_->loja_a());
  Json r2 = agent_->Post("/api/fiscal/emit", sale2).body;
  EXPECT_EQ(r2["status"], "rejected") << r2.dump();
  EXPECT_EQ(r2["accessKey"], "");
  EXPECT_EQ(r2["sefaz"]["cStat"], 204);
  EXPECT_EQ(r2["sefaz"]["message"].get<std::string>().find("Não foi possível"), std::string::npos);
  EXPECT_EQ(Pending()[sale2["documentId"].get<std::string>()], r2);
}

TEST_F(EmissionE2ETest, RejectionsAreStoredNotArchivedAndSchemaErrorsExplained) {
  const size_t archived = FilesIn(agent_->ArchivePath("loja-b", ""));
  agent_->sefaz().SetScenario(R"({"autorizacao": "225", "campo": "NCM"})");
  Json sale = agent_->Sale(agent_->loja_b());
  Json r = agent_->Post("/api/fiscal/emit", sale).body;
  EXPECT_EQ(r["status"], "rejected") << r.dump();
  EXPECT_EQ(r["accessKey"], "");
  EXPECT_EQ(r["protocol"], "");
  EXPECT_EQ(r["xmlBase64"], "");
  EXPECT_EQ(r["totals"], Json::object());
  EXPECT_EQ(r["sefaz"]["cStat"], 225);
  const std::string msg = r["sefaz"]["message"];
  EXPECT_EQ(msg.rfind("⚠️ Falha de Preenchimento: Verifique o campo 'Código NCM' (<NCM>", 0),
            0u)
      << msg;
  EXPECT_NE(msg.find("\n\n--- Retorno Original SEFAZ ---\n"), std::string::npos);
  EXPECT_EQ(Pending()[sale["documentId"].get<std::string>()], r);

  agent_->sefaz().SetScenario(R"({"autorizacao": "539"})");
  Json sale2 = agent_->Sale(agent_->loja_b());
  Json r2 = agent_->Post("/api/fiscal/emit", sale2).body;
  EXPECT_EQ(r2["status"], "rejected");
  EXPECT_EQ(r2["sefaz"]["cStat"], 539);
  EXPECT_TRUE(r2["sefaz"]["message"].is_string());
  EXPECT_EQ(Pending()[sale2["documentId"].get<std::string>()], r2);
  EXPECT_EQ(FilesIn(agent_->ArchivePath("loja-b", "")), archived);
}

TEST_F(EmissionE2ETest, ValidationFailureIsAnsweredAndStoredWithoutTouchingSefaz) {
  const int before = Requests("NFeAutorizacao4");
  Json sale = agent_->Sale(agent_->loja_a());
  sale.erase("documentId");
  sale["series"] = 1;
  sale["number"] = 1542;
  sale["items"] = Json::array();
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Json({{"status", "error"},
                          {"message",
                           "Verifique os seguintes dados antes de emitir:\n"
                           "- A nota precisa ter pelo menos um produto."}}));
  EXPECT_EQ(Pending()["loja-a-1-1542"], a.body);
  EXPECT_EQ(Requests("NFeAutorizacao4"), before);
}

TEST_F(EmissionE2ETest, WrongCertificatePasswordFailsWithoutShowingIt) {
  const std::string wrong = "Errada#" + agent_->loja_a().password.substr(6);
  Json init = {{"companies",
                {{{"companyId", "loja-senha-errada"},
                  {"document", agent_->loja_a().cnpj},
                  {"certificateBase64", agent_->loja_a().cert.pfx_base64},
                  {"certificatePassword", wrong},
                  {"ie", "9044016688"},
                  {"address", {{"state", "PR"}, {"city", "Curitiba"}, {"ibgeCode", "4106902"}}}}}}};
  ASSERT_EQ(agent_->Post("/api/fiscal/init", init).status, 200);
  Json sale = agent_->Sale(agent_->loja_a());
  sale["companyId"] = "loja-senha-errada";
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["message"].get<std::string>().rfind("Falha na emissão: ", 0), 0u);
  EXPECT_EQ(a.body.dump().find(wrong), std::string::npos);
  EXPECT_EQ(Output().find(wrong), std::string::npos);
  EXPECT_FALSE(Pending().contains(sale["documentId"].get<std::string>()));
}

TEST_F(EmissionE2ETest, UnknownCompanyIsRefusedAndNothingStored) {
  const Json before = Pending();
  Json sale = agent_->Sale(agent_->loja_a());
  sale["companyId"] = "nunca-iniciada";
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Json({{"status", "error"}, {"message", "Empresa não carregada na memória."}}));
  EXPECT_EQ(Pending(), before);
}

// The certificate never goes to disk: an emission works even where no
// temporary file can be made at all.
TEST_F(EmissionE2ETest, NoTemporaryDirectoryIsNeededForTheCertificate) {
  const std::string tmp = agent_->tmp_dir();
  ::setenv("TMPDIR", (tmp + "/nao-existe").c_str(), 1);
  Json sale = agent_->Sale(agent_->loja_a());
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["status"], "authorized");
  ExpectStoredAndArchived(*agent_, sale, a.body);
}

}  // namespace
}  // namespace korvana::e2e
