// Exactly-once emission through the HTTP API against the fake SEFAZ: the
// prepared document kept in the outbox before it is sent, a retry that
// resends it, a duplicate resolved only for the version SEFAZ holds, the
// recovery when a company is registered again, nothing sent when the result
// could not be kept, and contingency twins.
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/e2e_test_base.h"
#include "toolkit/nfe_proc.h"
#include "toolkit/xml.h"

namespace korvana::e2e {
namespace {

namespace fs = std::filesystem;

// Drives the agent over HTTP while the fake SEFAZ plays a scripted scenario, then compares three
// records of the same sale: the answer, the agent's files and what the fake authorized. A sale
// whose sending has no known outcome is expected in the outbox and not among the pending results;
// once resolved, the reverse. A scenario applies to the requests posted after it, so each test
// sets it first, and after an outage also calls UseTable before SEFAZ is reached again. Recovery
// is watched by polling the pending store and the captured output.
class OutboxE2ETest : public E2ETest {
 protected:
  std::string OutboxDir() const { return agent_->work_dir() + "/logs/outbox"; }

  // The outbox entry of a transaction id, or null.
  Json Entry(const std::string& transacao_id) const {
    // Iterating over a directory that does not exist throws, and an outbox not created yet simply
    // means there is no entry.
    if (!fs::exists(OutboxDir())) return nullptr;
    for (const auto& e : fs::directory_iterator(OutboxDir())) {
      // rfind with position 0 matches at the start of the name only, so it is a prefix test; files
      // of other kinds are skipped.
      if (e.path().filename().string().rfind("emissao-", 0) != 0) continue;
      // With exceptions turned off, a file that is not valid JSON gives a discarded value, which
      // is_object() refuses, so it is skipped instead of ending the test.
      Json j = Json::parse(testing::ReadFile(e.path().string()), nullptr, false);
      if (j.is_object() && j.value("transactionId", "") == transacao_id) return j;
    }
    return nullptr;
  }

  // Asks the fake again on each call and returns a copy, keyed by access key, with the digVal and
  // nProt it holds for each document.
  Json Authorized() const { return agent_->sefaz().Stats()["authorized"]; }

  // Waits until the pending results store holds `id`.
  Json WaitForPending(const std::string& id) const {
    // 200 tries 50 ms apart give the agent about ten seconds; a result already there returns at
    // once.
    for (int i = 0; i < 200; ++i) {
      Json p = Pending();
      if (p.contains(id)) return p[id];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Null stands for the time-out, so callers assert is_object() before they read fields.
    return nullptr;
  }

  // Polls like WaitForPending, but on the captured text. Both streams are flushed before each
  // look, since text still in their buffers would not be in the capture, and Peek is used because
  // the capture has to go on between tries.
  bool WaitForOutput(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      std::fflush(stdout);
      std::fflush(stderr);
      if (capture_->Peek().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// Takes either a bare NFe, as the outbox keeps it, or the nfeProc of an answer that wraps one, so
// the two can be compared with the same digVal. The node points into the parsed document, which
// must live until the digest is returned.
std::string DigestOf(const std::string& xml) {
  nfe::XmlDoc doc = nfe::ParseXml(xml);
  const xmlNode* nfe = nfe::LocalName(doc.root()) == "NFe"
                           ? doc.root()
                           : nfe::FindChild(doc.root(), "NFe", nfe::kNfeNs);
  return nfe::DigestValueDaNFe(nfe);
}

TEST_F(OutboxE2ETest, DuplicateIsRecoveredWhetherTheProtocolInheritsOrDeclaresItsNamespace) {
  for (const char* prot_ns : {"", "declarado"}) {
    // An empty string starts with the terminating zero, so the trace says "inherited" for the
    // first pass.
    SCOPED_TRACE(*prot_ns ? prot_ns : "inherited");
    agent_->sefaz().SetScenario(
        Json({{"autorizacao", "204"}, {"consulta", "150"}, {"prot_ns", prot_ns}}).dump());
    Json sale = agent_->Sale(agent_->loja_a());
    Json r = agent_->Post("/api/fiscal/emit", sale).body;
    ASSERT_EQ(r["status"], "authorized") << r.dump();
    EXPECT_EQ(r["sefaz"]["cStat"], 150);
    const std::string xml = FromBase64(r["xmlBase64"]);
    // The NFe as sent: its signature unprefixed in its own namespace, and
    // the protocol of exactly this version (checked in full at TearDown).
    EXPECT_NE(xml.find("<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\">"),
              std::string::npos);
    // A prefix given to the signature's elements changes their canonical form, and the signature
    // value would no longer match.
    EXPECT_EQ(xml.find("default:"), std::string::npos) << xml;
    EXPECT_EQ(DigestOf(xml), Authorized()[r["accessKey"].get<std::string>()]["digVal"]);
    // A resolved sale has left the outbox, and the pending store holds the very answer the caller
    // got.
    EXPECT_TRUE(Entry(sale["documentId"]).is_null());
    EXPECT_EQ(Pending()[sale["documentId"].get<std::string>()], r);
  }
}

// The fake reports an authorization (100) whose digest differs from the document sent. The key
// alone would match, so the digest is what must keep the agent from taking that protocol as its
// own.
TEST_F(OutboxE2ETest, DuplicateOfAnotherVersionIsNotAuthorized) {
  agent_->sefaz().SetScenario(R"({"autorizacao": "204", "consulta": "100", "digval": "outro"})");
  Json sale = agent_->Sale(agent_->loja_b());
  Json r = agent_->Post("/api/fiscal/emit", sale).body;
  EXPECT_EQ(r["status"], "rejected") << r.dump();
  const std::string key = r["accessKey"];
  ASSERT_EQ(key.size(), 44u);
  EXPECT_EQ(r["protocol"], "");
  EXPECT_EQ(r["xmlBase64"], "");
  EXPECT_EQ(r["sefaz"]["cStat"], 204);
  const std::string msg = r["sefaz"]["message"];
  // Finding the text at position 0 pins the start of the message, key included.
  EXPECT_EQ(msg.rfind("A SEFAZ tem outra versão desta nota (chave " + key, 0), 0u) << msg;
  // The version SEFAZ holds, in fields of their own.
  EXPECT_EQ(r["otherAccessKey"], key);
  const std::string other_protocol = r.value("otherProtocol", "");
  EXPECT_FALSE(other_protocol.empty()) << r.dump();
  // The closing parenthesis makes the whole protocol number match, not just its first digits.
  EXPECT_NE(msg.find("protocolo " + other_protocol + ")"), std::string::npos) << msg;
  EXPECT_EQ(Pending()[sale["documentId"].get<std::string>()], r);
  EXPECT_FALSE(Exists(agent_->ArchivePath("loja-b", key + ".xml")));
}

TEST_F(OutboxE2ETest, RetryAfterALostAnswerResendsTheKeptDocument) {
  // SEFAZ authorizes the NF-e but its answer never arrives.
  agent_->sefaz().SetScenario(R"({"resposta": "perdida"})");
  // An NF-e (model 55) has no contingency twin here: without an answer the request ends in a 500
  // and the entry stays, while the NFC-e of the contingency test is issued offline.
  Json sale = agent_->Sale(agent_->loja_a(), "55");
  Answer lost = agent_->Post("/api/fiscal/emit", sale);
  ASSERT_EQ(lost.status, 500) << lost.body.dump();
  // This copy is taken before the retry, which removes the entry; its bytes are compared with the
  // final document below.
  const Json entry = Entry(sale["documentId"]);
  ASSERT_TRUE(entry.is_object());
  const std::string key = entry["accessKey"];
  ASSERT_TRUE(Authorized().contains(key));
  EXPECT_EQ(entry["digestValue"], Authorized()[key]["digVal"]);
  // Ties the three together: the digest noted in the entry, the one SEFAZ holds and the one of the
  // kept bytes.
  EXPECT_EQ(DigestOf(FromBase64(entry["xmlBase64"])), entry["digestValue"]);

  // The till retries once SEFAZ is back (the outage memory forgets it): the
  // same bytes go again, SEFAZ answers 204, and the query's protocol is for
  // that very document.
  agent_->sefaz().SetScenario("{}");
  agent_->UseTable(agent_->sefaz_table());
  Json r = agent_->Post("/api/fiscal/emit", sale).body;
  ASSERT_EQ(r["status"], "authorized") << r.dump();
  EXPECT_EQ(r["accessKey"], key);
  EXPECT_EQ(r["protocol"], Authorized()[key]["nProt"]);
  // The status reported is the one of the protocol found by the query, 100, and not the 204 that
  // led to it.
  EXPECT_EQ(r["sefaz"]["cStat"], 100);
  const std::string proc = FromBase64(r["xmlBase64"]);
  // The kept NFe must appear byte for byte inside the nfeProc, so wrapping it may not serialize it
  // again.
  EXPECT_NE(proc.find(FromBase64(entry["xmlBase64"])), std::string::npos) << "not the bytes sent";
  EXPECT_TRUE(Entry(sale["documentId"]).is_null());
  EXPECT_EQ(Pending()[sale["documentId"].get<std::string>()], r);

  // Sent once more while its result is pending: answered from the store.
  const int before = Requests("NFeAutorizacao4");
  EXPECT_EQ(agent_->Post("/api/fiscal/emit", sale).body, r);
  EXPECT_EQ(Requests("NFeAutorizacao4"), before);
}

TEST_F(OutboxE2ETest, EntriesAreResolvedWhenTheCompanyIsRegisteredAgain) {
  // One NF-e SEFAZ authorized (answer lost), one it never received.
  agent_->sefaz().SetScenario(R"({"resposta": "perdida"})");
  Json known = agent_->Sale(agent_->loja_a(), "55");
  ASSERT_EQ(agent_->Post("/api/fiscal/emit", known).status, 500);
  agent_->UseTable(agent_->sefaz_table());  // the outage memory forgets the lost answer
  // Only the authorization service fails, so this document is never authorized and a later query
  // finds nothing under its key.
  agent_->sefaz().SetScenario(R"({"falha": "close", "falha_em": ["NFeAutorizacao4"]})");
  Json unknown = agent_->Sale(agent_->loja_a(), "55");
  ASSERT_EQ(agent_->Post("/api/fiscal/emit", unknown).status, 500);
  // Read now, because the entry is gone once the recovery resolves it.
  const std::string key = Entry(known["documentId"])["accessKey"];
  ASSERT_TRUE(Entry(unknown["documentId"]).is_object());
  EXPECT_FALSE(Pending().contains(known["documentId"].get<std::string>()));

  agent_->sefaz().SetScenario("{}");
  agent_->UseTable(agent_->sefaz_table());
  // Registering starts the recovery, so SEFAZ has to be answering again and the outage forgotten
  // before this call.
  agent_->InitCompanies();
  Json r = WaitForPending(known["documentId"]);
  ASSERT_TRUE(r.is_object()) << "the authorized document never reached the pending results";
  EXPECT_EQ(r["status"], "authorized");
  EXPECT_EQ(r["accessKey"], key);
  EXPECT_EQ(r["protocol"], Authorized()[key]["nProt"]);
  ExpectValidDocument(FromBase64(r["xmlBase64"]), "recovered nfeProc");
  EXPECT_EQ(testing::ReadFile(agent_->ArchivePath("loja-a", key + ".xml")),
            FromBase64(r["xmlBase64"]));
  EXPECT_TRUE(Entry(known["documentId"]).is_null());

  // The one SEFAZ does not know stays for the sale's retry.
  ASSERT_TRUE(WaitForOutput("fica para a nova tentativa da venda"));
  // The message awaited above shows that the recovery has dealt with this entry; without that
  // wait, finding it here could just mean it had not been reached yet.
  EXPECT_TRUE(Entry(unknown["documentId"]).is_object());
  EXPECT_FALSE(Pending().contains(unknown["documentId"].get<std::string>()));
  Json retried = agent_->Post("/api/fiscal/emit", unknown).body;
  EXPECT_EQ(retried["status"], "authorized") << retried.dump();
  EXPECT_TRUE(Entry(unknown["documentId"]).is_null());
}

TEST_F(OutboxE2ETest, NothingIsSentWhenTheResultOrTheDocumentCannotBeKept) {
  const std::string pending = agent_->work_dir() + "/logs/pendencias.json";
  struct Case {
    const char* name;
    // Each case gets both paths and spoils one of them; the lambdas capture nothing, so they
    // convert to this plain function pointer.
    void (*spoil)(const std::string& pending, const std::string& outbox);
    const char* why;
  } cases[] = {
      {"corrupt pending results file",
       [](const std::string& p, const std::string&) { testing::WriteFile(p, "{isto não é JSON"); },
       "o arquivo de pendências não pode receber o resultado"},
      {"pending results file that cannot be read",
       [](const std::string& p, const std::string&) { fs::create_directories(p + "/x"); },
       "o arquivo de pendências não pode receber o resultado"},
      {"outbox that cannot be used",
       [](const std::string&, const std::string& o) { testing::WriteFile(o, "not a directory"); },
       "não foi possível ler a fila de envio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json sale = agent_->Sale(agent_->loja_b());
    // A good sale first, so that the pending file and the outbox directory exist to be moved
    // aside; renaming a missing path throws.
    ASSERT_EQ(agent_->Post("/api/fiscal/emit", sale).body["status"], "authorized");
    const std::string kept = testing::ReadFile(pending);
    fs::rename(pending, pending + ".kept");
    fs::rename(OutboxDir(), OutboxDir() + ".kept");
    c.spoil(pending, OutboxDir());
    // Counted after the good sale, so a difference can only come from the sale that must fail.
    const int before = Requests("NFeAutorizacao4");

    Answer a = agent_->Post("/api/fiscal/emit", agent_->Sale(agent_->loja_b()));
    EXPECT_EQ(a.status, 500);
    const std::string msg = a.body.value("message", "");
    EXPECT_NE(msg.find("Nada foi enviado à SEFAZ: " + std::string(c.why)), std::string::npos)
        << msg;
    EXPECT_EQ(Requests("NFeAutorizacao4"), before);

    // remove_all copes with a file as well as a directory with contents, which one case leaves at
    // the pending path. Both paths must be free before the kept ones are renamed back for the next
    // case.
    fs::remove_all(pending);
    fs::remove_all(OutboxDir());
    fs::rename(pending + ".kept", pending);
    fs::rename(OutboxDir() + ".kept", OutboxDir());
    EXPECT_EQ(testing::ReadFile(pending), kept);
  }
}

TEST_F(OutboxE2ETest, ContingencyTransmissionReportsAnOnlineAttemptSefazAuthorized) {
  // SEFAZ authorizes the online attempt but answers after the time-out.
  agent_->sefaz().SetScenario(R"({"atraso_resposta_ms": 11000})");
  Json sale = agent_->Sale(agent_->loja_a());
  Json issued = agent_->Post("/api/fiscal/emit", sale).body;
  ASSERT_EQ(issued["status"], "contingency") << issued.dump();
  const std::string contingency_key = issued["accessKey"];
  std::string online_key;
  const Json authorized = Authorized();
  for (auto it = authorized.begin(); it != authorized.end(); ++it) {
    const std::string& key = it.key();
    // The first 34 digits of an access key are state, month, CNPJ, model, series and number, which
    // the twins share. The digit at index 34 is the emission type, 1 for normal; the code and
    // check digit after it may differ.
    if (key.substr(0, 34) == contingency_key.substr(0, 34) && key[34] == '1') online_key = key;
  }
  ASSERT_FALSE(online_key.empty()) << "the fake did not authorize the online attempt";

  agent_->sefaz().SetScenario("{}");
  // Both counters are read after the emission, so they measure the transmit call alone: one query
  // more and no authorization.
  const int queries = Requests("NFeConsultaProtocolo4");
  const int sent = Requests("NFeAutorizacao4");
  Json transmit = {{"companyId", "loja-a"}, {"xmlBase64", issued["xmlBase64"]}};
  Answer t = agent_->Post("/api/fiscal/transmit", transmit);
  ASSERT_EQ(t.status, 200) << t.body.dump();
  EXPECT_EQ(t.body["status"], "rejected");
  EXPECT_EQ(t.body["protocol"], "");
  EXPECT_EQ(t.body["xmlBase64"], issued["xmlBase64"]);
  EXPECT_EQ(t.body["sefaz"]["cStat"], 539);
  const std::string msg = t.body["sefaz"]["message"];
  const std::string nprot = authorized[online_key]["nProt"];
  EXPECT_EQ(msg, "A SEFAZ já autorizou a tentativa on-line desta venda (chave " + online_key +
                     ", protocolo " + nprot + "): a NFC-e em contingência (chave " +
                     contingency_key +
                     ") não foi transmitida, para que a venda não tenha dois documentos. Uma das "
                     "duas precisa ser cancelada.");
  EXPECT_EQ(t.body["otherAccessKey"], online_key);
  EXPECT_EQ(t.body["otherProtocol"], nprot);
  EXPECT_EQ(Requests("NFeConsultaProtocolo4"), queries + 1);
  EXPECT_EQ(Requests("NFeAutorizacao4"), sent);  // nothing transmitted
  EXPECT_NE(Output().find("Venda com dois documentos"), std::string::npos);
}

// The document check itself catches what SEFAZ would refuse.
TEST_F(OutboxE2ETest, TheDocumentCheckRefusesTamperedOrMismatchedDocuments) {
  Json r = agent_->Post("/api/fiscal/emit", agent_->Sale(agent_->loja_b())).body;
  ASSERT_EQ(r["status"], "authorized") << r.dump();
  const std::string good = FromBase64(r["xmlBase64"]);
  // The untouched document must pass first, or the refusals below would prove nothing.
  ASSERT_EQ(DocumentProblems(good, agent_->TrustedPems()), "");

  std::string tampered = good;
  // Puts a digit in front of the first product value (12.25 would become 112.25): still a
  // well-formed amount, but no longer the content that was signed.
  tampered.replace(tampered.find("<vProd>"), 7, "<vProd>1");
  // Changes only the protocol's digest; the NFe and its signature stay intact, so the mismatch
  // between the two has to be noticed.
  std::string other = std::regex_replace(good, std::regex("<digVal>[^<]*</digVal>"),
                                         "<digVal>T3V0cmFWZXJzYW8=</digVal>");
  // 12 is the length of the closing tag, so end is just past the signature.
  const size_t sig = good.find("<Signature"), end = good.find("</Signature>") + 12;
  // Rewrites the signature alone with a ds: prefix bound to the same namespace: equal in meaning
  // as XML, yet not the form expected in an NF-e.
  std::string prefixed =
      good.substr(0, sig) +
      std::regex_replace(std::regex_replace(good.substr(sig, end - sig),
                                            std::regex("<(/?)([A-Za-z])"), "<$1ds:$2"),
                         std::regex("xmlns="), "xmlns:ds=") +
      good.substr(end);
  for (const std::string& bad : {tampered, other, prefixed})
    EXPECT_NE(DocumentProblems(bad, agent_->TrustedPems()), "") << bad;
}

}  // namespace
}  // namespace korvana::e2e
