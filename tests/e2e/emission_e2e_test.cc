// Emission through the HTTP API against the fake SEFAZ: authorization, the
// production CSC, duplicates, rejections and refusals, with what each
// outcome leaves in the pending results store and the XML archive.
// (Contingency and its later transmission: contingency_e2e_test.cc.)
#include <openssl/sha.h>

#include <cstdio>
#include <string>

#include "tests/e2e/e2e_test_base.h"
#include "tests/e2e/emission_checks.h"
#include "toolkit/xml.h"

namespace korvana::e2e {
namespace {

using EmissionE2ETest = E2ETest;

// Gives 40 upper-case hex digits, two for each of the 20 digest bytes; a byte of 10 becomes "0A".
// The case matters because the tests look for this text inside the QR code.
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
    // The names are compared in iteration order, so an added, missing or moved member fails the
    // test.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "accessKey", "protocol", "xmlBase64",
                                              "totals", "sefaz", "warnings"}));
    EXPECT_EQ(r["warnings"], Json::array());
    ASSERT_EQ(r["accessKey"].get<std::string>().size(), 44u);
    // The model follows state (2), year and month (4) and CNPJ (14) in the key, hence offset 20.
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
      // The fields after the key are QR version 2, tpAmb 2 and cIdToken 1. The CSC is appended to
      // this text directly, with no bar, before hashing; it never appears in the QR code itself,
      // only through the hash.
      const std::string base = r["accessKey"].get<std::string>() + "|2|2|1";
      EXPECT_NE(qr.find("p=" + base + "|" + Sha1Hex(base + agent_->loja_a().csc)),
                std::string::npos)
          << qr;
      EXPECT_EQ(nfe::FindFirst(doc, "//nfe:dest"), nullptr);  // anonymous sale
    } else {
      // Text puts "//nfe:" in front of the first step only, so later steps of the path need their
      // own prefix.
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
  // Compared with homologation, both tpAmb (2 to 1) and cIdToken (1 to 2) change, and so does the
  // secret that is hashed. Mixing the token of one pair with the CSC of the other fails here.
  const std::string base = a.body["accessKey"].get<std::string>() + "|2|1|2";
  EXPECT_NE(Text(doc, "qrCode").find(base + "|" + Sha1Hex(base + agent_->loja_b().csc_producao)),
            std::string::npos);
}

TEST_F(EmissionE2ETest, FormFieldsSentByTheFrontEndHaveNoEffect) {
  Json sale = agent_->Sale(agent_->loja_a());
  // These fields ask for contingency while SEFAZ is reachable. The document must still come out
  // with tpEmis 1 and no justification, since the agent decides the form of emission itself.
  sale["formaEmissao"] = "9";
  sale["isContingency"] = true;
  sale["justificativaContingencia"] = "enviado pelo caixa, deve ser ignorado";
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  ASSERT_EQ(a.body["status"], "authorized") << a.body.dump();
  nfe::XmlDoc doc = nfe::ParseXml(FromBase64(a.body["xmlBase64"]));
  EXPECT_EQ(Text(doc, "tpEmis"), "1");
  EXPECT_EQ(nfe::FindFirst(doc, "//nfe:xJust"), nullptr);
}

TEST_F(EmissionE2ETest, DuplicateIsRecoveredFromSefaz) {
  // The authorization answers duplicate and the follow-up query finds the note, so this sale needs
  // both answers to end as authorized.
  agent_->sefaz().SetScenario(R"({"autorizacao": "204", "consulta": "150"})");
  Json sale = agent_->Sale(agent_->loja_a());
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const Json& r = a.body;
  EXPECT_EQ(r["status"], "authorized");
  // The code reported is the query's 150, not the 204 that started the recovery.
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
  // Whitespace between elements would appear as text nodes, so only elements are collected. The
  // expected list also fixes their order: NFe before protNFe.
  for (xmlNodePtr c = doc.root()->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) children.push_back(std::string(nfe::LocalName(c)));
  EXPECT_EQ(children, (std::vector<std::string>{"NFe", "protNFe"}));
  EXPECT_EQ(*nfe::Attribute(nfe::FindFirst(doc, "//nfe:infNFe"), "Id"),
            "NFe" + r["accessKey"].get<std::string>());
  // The full path ties the number to the protocol inside protNFe, not to any nProt elsewhere in
  // the document.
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
  // Equal key and protocol show that the retry got back the first authorization instead of a
  // second document.
  EXPECT_EQ(second["accessKey"], first["accessKey"]);
  EXPECT_EQ(second["protocol"], first["protocol"]);
  // Both requests share one documentId, so the store has a single entry for them, holding the
  // latest answer.
  EXPECT_EQ(Pending()[sale["documentId"].get<std::string>()], second);
}

TEST_F(EmissionE2ETest, DuplicateThatCannotBeRecoveredIsRejected) {
  // The query answers that the note is unknown (217).
  agent_->sefaz().SetScenario(R"({"autorizacao": "204", "consulta": "217"})");
  Json sale = agent_->Sale(agent_->loja_a());
  Json r = agent_->Post("/api/fiscal/emit", sale).body;
  EXPECT_EQ(r["status"], "rejected") << r.dump();
  // The query was answered here, so the result names the key it asked about and carries the
  // query's code. When the query cannot connect, below, the key is empty and the code stays 204.
  EXPECT_EQ(r["accessKey"].get<std::string>().size(), 44u);
  EXPECT_EQ(r["protocol"], "");
  EXPECT_EQ(r["xmlBase64"], "");
  EXPECT_EQ(r["totals"], Json::object());
  EXPECT_EQ(r["sefaz"]["cStat"], 217);
  EXPECT_EQ(
      r["sefaz"]["message"].get<std::string>().rfind("Não foi possível recuperar a nota: ", 0), 0u);
  EXPECT_EQ(Pending()[sale["documentId"].get<std::string>()], r);
  // With no XML in the answer there is nothing to archive, although the rejection itself is
  // stored.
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
  // Taken before both rejections and compared after them, because other tests may already have
  // filled this shared directory.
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
  // The friendly explanation comes first and SEFAZ's own text is kept after this separator, so the
  // original wording is not lost.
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
  // The fake SEFAZ is shared and its counters may already include other tests' requests, so only
  // the difference counts.
  const int before = Requests("NFeAutorizacao4");
  Json sale = agent_->Sale(agent_->loja_a());
  // With no documentId the result is stored under company, series and number: "loja-a", 1 and 1542
  // give the key "loja-a-1-1542".
  sale.erase("documentId");
  sale["series"] = 1;
  sale["number"] = 1542;
  sale["items"] = Json::array();
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  // A validation failure is still HTTP 200; callers must read the status in the body to notice it.
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Json({{"status", "error"},
                          {"message",
                           "Verifique os seguintes dados antes de emitir:\n"
                           "- A nota precisa ter pelo menos um produto."}}));
  EXPECT_EQ(Pending()["loja-a-1-1542"], a.body);
  EXPECT_EQ(Requests("NFeAutorizacao4"), before);
}

TEST_F(EmissionE2ETest, WrongCertificatePasswordFailsWithoutShowingIt) {
  // Replacing the first 6 characters with 7 makes the result one character longer than the real
  // password, so the two can never be equal. The real password needs at least 6 characters, or
  // substr throws.
  const std::string wrong = "Errada#" + agent_->loja_a().password.substr(6);
  Json init = {{"companies",
                {{{"companyId", "loja-senha-errada"},
                  {"document", agent_->loja_a().cnpj},
                  {"certificateBase64", agent_->loja_a().cert.pfx_base64},
                  {"certificatePassword", wrong},
                  {"ie", "9044016688"},
                  {"address", {{"state", "PR"}, {"city", "Curitiba"}, {"ibgeCode", "4106902"}}}}}}};
  // Loading the company succeeds even with the wrong password; the error appears only when an
  // emission needs the certificate. A separate companyId keeps the entry of loja-a out of this
  // test.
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
  // The whole store is compared, so an entry under any key would be noticed, not just one under
  // this sale's documentId.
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
  // TMPDIR points to a missing directory only during the request. It is put back before the first
  // assertion, because a failing ASSERT leaves the test at once and would pass the broken value on
  // to the tests that follow.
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
