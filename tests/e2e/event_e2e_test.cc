// Cancellation, correction letter (CC-e) and inutilization through the HTTP
// API against the fake SEFAZ: every outcome, with what it leaves in the XML
// archive (and that the pending results store never sees an event).
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/e2e/e2e_test_base.h"
#include "tests/fake_sefaz/webservices_variant.h"
#include "toolkit/xml.h"

namespace korvana::e2e {
namespace {

namespace fs = std::filesystem;

// Fixture for the event tests. Each test issues an authorized document of loja-a where it needs
// one, builds an event request from that answer, sets what the fake SEFAZ replies, posts to the
// event route, then compares the HTTP answer with the files in the company's archive. The fake's
// reply and the web services table are state on the shared agent, so they must be set before the
// request they are meant to influence.
class EventE2ETest : public E2ETest {
 protected:
  // An authorized document of loja-a to run events on.
  Json Issue(const std::string& model = "65") {
    // The sale must be for loja-a, because the request builders below and Archive() all name that
    // company.
    Json r = agent_->Post("/api/fiscal/emit", agent_->Sale(agent_->loja_a(), model)).body;
    EXPECT_EQ(r["status"], "authorized") << r.dump();
    return r;
  }
  std::string Archive(const std::string& name) const { return agent_->ArchivePath("loja-a", name); }
};

// The justification is padded with spaces on purpose: the signed event must carry it trimmed.
Json Cancel(const Json& doc) {
  return {{"companyId", "loja-a"},
          {"accessKey", doc["accessKey"]},
          {"protocol", doc["protocol"]},
          {"justification", "  Cliente desistiu da compra no caixa  "}};
}

// Leaves out the sequence, so a test gets the default of 1 unless it adds the field itself.
Json Cce(const Json& doc) {
  return {{"companyId", "loja-a"},
          {"accessKey", doc["accessKey"]},
          {"correctionText", "Corrigir a descricao do produto para lata 350ml"}};
}

// Each call takes its own block of ten numbers (500 to 505, then 510 to 515), and the static
// counter is shared by all tests in the process, so no two requests overlap. A null model leaves
// the field out.
Json Inut(const char* model) {
  static int next = 500;
  const int first = next;
  next += 10;
  Json r = {{"companyId", "loja-a"},
            {"year", "26"},
            {"series", 1},
            {"initialNumber", first},
            {"finalNumber", first + 5},
            {"justification", "Numeracao pulada por falha no PDV"}};
  if (model) r["model"] = model;
  return r;
}

// Gives the keys in iteration order, so comparing with a vector checks the order of an answer's
// fields as well as their names.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

TEST_F(EventE2ETest, AuthorizedCancellationIsArchivedBesideTheDocument) {
  // Both codes count as a successful cancellation. Each pass issues a new document, so the archive
  // file checked cannot be left from the previous pass.
  for (const char* code : {"135", "136"}) {
    SCOPED_TRACE(code);
    Json doc = Issue();
    // Taken after Issue(), since the emission itself leaves a pending result; only a change made
    // by the event would show.
    const Json pending = Pending();
    agent_->sefaz().SetScenario(std::string(R"({"evento": ")") + code + "\"}");
    Answer a = agent_->Post("/api/fiscal/cancel", Cancel(doc));
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(Keys(a.body),
              (std::vector<std::string>{"status", "cancelProtocol", "cancelXmlBase64", "sefaz"}));
    EXPECT_EQ(a.body["status"], "canceled");
    // The event's own status (inside retEvento), not the lot's 128.
    EXPECT_EQ(a.body["sefaz"]["cStat"], std::stoi(code));
    EXPECT_FALSE(a.body["cancelProtocol"].get<std::string>().empty());
    nfe::XmlDoc ev = nfe::ParseXml(FromBase64(a.body["cancelXmlBase64"]));
    EXPECT_EQ(nfe::LocalName(ev.root()), "evento");
    EXPECT_NE(nfe::FindFirst(ev, "//ds:Signature"), nullptr);
    EXPECT_EQ(*nfe::TextAt(ev.root(), "//nfe:xJust"), "Cliente desistiu da compra no caixa");

    const std::string key = doc["accessKey"];
    // The archived file must match the returned XML byte for byte, and the document's own file
    // must stay as it was issued.
    EXPECT_EQ(testing::ReadFile(Archive(key + "-cancelamento.xml")),
              FromBase64(a.body["cancelXmlBase64"]));
    EXPECT_EQ(testing::ReadFile(Archive(key + ".xml")), FromBase64(doc["xmlBase64"]));
    EXPECT_EQ(Pending(), pending);
  }
}

TEST_F(EventE2ETest, RefusedOrUnreadableCancellationIsRejectedAndNotArchived) {
  Json doc = Issue();
  const std::string key = doc["accessKey"];
  agent_->sefaz().SetScenario(R"({"evento": "573"})");
  Answer a = agent_->Post("/api/fiscal/cancel", Cancel(doc));
  // A refusal by SEFAZ is still HTTP 200; the outcome is in the body's status.
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["status"], "rejected");
  EXPECT_EQ(a.body["sefaz"]["cStat"], 573);
  EXPECT_FALSE(a.body["cancelXmlBase64"].get<std::string>().empty());  // the signed event
  EXPECT_FALSE(Exists(Archive(key + "-cancelamento.xml")));

  // An answer that is not XML: status 999, and the event-level reading says so.
  agent_->sefaz().SetScenario(R"({"falha": "malformed", "falha_em": ["NFeRecepcaoEvento4"]})");
  Answer m = agent_->Post("/api/fiscal/cancel", Cancel(doc));
  ASSERT_EQ(m.status, 200) << m.body.dump();
  EXPECT_EQ(m.body["status"], "rejected");
  EXPECT_EQ(m.body["sefaz"]["cStat"], 999);
  // rfind(prefix, 0) can only match at position 0, so a result of 0 means the message starts with
  // that text.
  EXPECT_EQ(
      m.body["sefaz"]["message"].get<std::string>().rfind("Erro no parser da resposta SEFAZ: ", 0),
      0u);
  EXPECT_FALSE(Exists(Archive(key + "-cancelamento.xml")));
  EXPECT_NE(Output().find("Erro ao fazer deep parse do evento: "), std::string::npos);
}

TEST_F(EventE2ETest, CorrectionLettersAreArchivedPerSequence) {
  Json doc = Issue();
  const std::string key = doc["accessKey"];
  Answer first = agent_->Post("/api/fiscal/cce", Cce(doc));  // no sequence: 1
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(Keys(first.body),
            (std::vector<std::string>{"status", "protocol", "xmlBase64", "sefaz"}));
  EXPECT_EQ(first.body["status"], "authorized");
  EXPECT_EQ(first.body["sefaz"]["cStat"], 135);
  nfe::XmlDoc ev = nfe::ParseXml(FromBase64(first.body["xmlBase64"]));
  EXPECT_EQ(*nfe::TextAt(ev.root(), "//nfe:nSeqEvento"), "1");
  EXPECT_EQ(testing::ReadFile(Archive(key + "-cce-1.xml")), FromBase64(first.body["xmlBase64"]));

  Json third = Cce(doc);
  // Skips 2: the given sequence is used as it is and names the file, so letter 1 must survive
  // beside letter 3.
  third["sequence"] = 3;
  Answer a3 = agent_->Post("/api/fiscal/cce", third);
  ASSERT_EQ(a3.status, 200) << a3.body.dump();
  EXPECT_EQ(testing::ReadFile(Archive(key + "-cce-3.xml")), FromBase64(a3.body["xmlBase64"]));
  EXPECT_EQ(testing::ReadFile(Archive(key + "-cce-1.xml")), FromBase64(first.body["xmlBase64"]));
  EXPECT_EQ(testing::ReadFile(Archive(key + ".xml")), FromBase64(doc["xmlBase64"]));
  EXPECT_FALSE(Exists(Archive(key + "-cancelamento.xml")));

  // 102 is the inutilization's success code, not an event's.
  agent_->sefaz().SetScenario(R"({"evento": "102"})");
  Json fourth = Cce(doc);
  // A sequence not used above, so a file of that name could only come from this refused letter.
  fourth["sequence"] = 4;
  Answer a4 = agent_->Post("/api/fiscal/cce", fourth);
  ASSERT_EQ(a4.status, 200);
  EXPECT_EQ(a4.body["status"], "rejected");
  EXPECT_FALSE(Exists(Archive(key + "-cce-4.xml")));
}

TEST_F(EventE2ETest, InutilizationIsJudgedBy102AndNeverArchived) {
  // Archive("") is the company's directory. Its entries are counted because the request holds no
  // access key from which to build a file name to look for.
  const size_t files = std::distance(fs::directory_iterator(Archive("")), {});
  Answer ok = agent_->Post("/api/fiscal/inutilization", Inut("65"));
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(Keys(ok.body), (std::vector<std::string>{"status", "protocol", "xmlBase64", "sefaz"}));
  EXPECT_EQ(ok.body["status"], "inutilized");
  EXPECT_EQ(ok.body["sefaz"]["cStat"], 102);
  EXPECT_FALSE(ok.body["protocol"].get<std::string>().empty());
  nfe::XmlDoc inut = nfe::ParseXml(FromBase64(ok.body["xmlBase64"]));
  EXPECT_EQ(nfe::LocalName(inut.root()), "inutNFe");
  EXPECT_EQ(*nfe::TextAt(inut.root(), "//nfe:tpAmb"), "2");  // no environment: homologation

  // 135, a success for an event, is a refusal here: only the inutilization's own code counts.
  for (const char* code : {"241", "135"}) {
    agent_->sefaz().SetScenario(std::string(R"({"inutilizacao": ")") + code + "\"}");
    Answer r = agent_->Post("/api/fiscal/inutilization", Inut("65"));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["status"], "rejected");
    EXPECT_EQ(r.body["sefaz"]["cStat"], std::stoi(code));
  }
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(Archive("")), {})), files);
}

TEST_F(EventE2ETest, TheModelPicksTheNfeOrNfceService) {
  // A table whose NFC-e event and inutilization services lead nowhere.
  std::string table = testing::WebServicesVariant(
      testing::ReadFile(testing::SourcePath("data/webservices.tsv")), agent_->sefaz().base_url());
  const std::string dead = "https://127.0.0.1:" + std::to_string(testing::FreePort());
  std::string out;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    // Matches NFC-e address rows only; the tabs around each service name make it match a whole
    // column.
    if (line.rfind("url\tnfce\t", 0) == 0 &&
        (line.find("\tNFeInutilizacao4\t") != std::string::npos ||
         line.find("\tNFeRecepcaoEvento4\t") != std::string::npos)) {
      // Keeps everything up to and including the last tab and replaces the final column, the
      // address.
      line = line.substr(0, line.rfind('\t') + 1) + dead + "/nfce/x";
    }
    out += line + "\n";
  }
  // Both documents are issued before the table is switched.
  Json nfce = Issue("65");
  Json nfe_doc = Issue("55");
  const std::string path = agent_->work_dir() + "/../webservices-nfce-dead.tsv";
  testing::WriteFile(path, out);
  agent_->UseTable(path);

  EXPECT_EQ(agent_->Post("/api/fiscal/inutilization", Inut("55")).body["status"], "inutilized");
  // Without a model the request must fail just like 65, which shows that NFC-e is the default. The
  // cast gives both list elements the same type, which the loop's initializer list needs.
  for (const char* model : {"65", static_cast<const char*>(nullptr)}) {
    Answer a = agent_->Post("/api/fiscal/inutilization", Inut(model));
    EXPECT_EQ(a.status, 500) << a.body.dump();
    EXPECT_EQ(a.body["message"].get<std::string>().rfind("Falha no processamento do evento: ", 0),
              0u);
  }
  // The request has no model field, so the service has to follow from the access key: the same
  // body succeeds for the NF-e and fails for the NFC-e.
  Json cce55 = Cce(nfe_doc);
  EXPECT_EQ(agent_->Post("/api/fiscal/cce", cce55).body["status"], "authorized");
  EXPECT_EQ(agent_->Post("/api/fiscal/cce", Cce(nfce)).status, 500);
  EXPECT_NE(Output().find("Traceback (falha em processar_evento)"), std::string::npos);
}

TEST_F(EventE2ETest, ValidationUnknownCompanyAndUnreachableSefaz) {
  Json doc = Issue();
  const int before = Requests("NFeRecepcaoEvento4");
  Json shortj = Cancel(doc);
  // 12 characters, below the minimum of 15. The unchanged request count afterwards shows that
  // validation stops the event before anything is sent.
  shortj["justification"] = "curta demais";
  Answer v = agent_->Post("/api/fiscal/cancel", shortj);
  EXPECT_EQ(v.status, 400);
  EXPECT_EQ(v.body, Json({{"status", "error"},
                          {"message",
                           "Verifique os seguintes dados antes de enviar o evento:\n"
                           "- A SEFAZ exige que a justificativa de cancelamento tenha "
                           "no mínimo 15 caracteres."}}));
  EXPECT_EQ(Requests("NFeRecepcaoEvento4"), before);

  // The same cancellation body goes to all three routes, although it lacks fields the other two
  // use; the answer must still be about the company.
  for (const char* route : {"/api/fiscal/cce", "/api/fiscal/cancel", "/api/fiscal/inutilization"}) {
    Json body = Cancel(doc);
    body["companyId"] = "nunca-iniciada";
    Answer a = agent_->Post(route, body);
    EXPECT_EQ(a.status, 400) << route;
    EXPECT_EQ(a.body, Json({{"status", "error"}, {"message", "Empresa não carregada."}}));
  }

  // Switched only now, because Issue() needed a reachable SEFAZ. An event has no contingency: the
  // failure gives 500 and leaves no file.
  agent_->UseTable(agent_->DeadTable());
  Answer down = agent_->Post("/api/fiscal/cancel", Cancel(doc));
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body["message"].get<std::string>().rfind("Falha no processamento do evento: ", 0),
            0u)
      << down.body.dump();
  EXPECT_FALSE(Exists(Archive(doc["accessKey"].get<std::string>() + "-cancelamento.xml")));
}

}  // namespace
}  // namespace korvana::e2e
