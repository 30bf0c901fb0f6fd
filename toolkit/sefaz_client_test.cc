// The SEFAZ client against the fake SEFAZ (tests/fake_sefaz) over real TLS on
// loopback: authorization (synchronous and asynchronous), note query, events,
// inutilization, every class of failure to reach SEFAZ, connection reuse and
// what reaches the log.
#include "toolkit/sefaz_client.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <thread>

#include "tests/fake_sefaz/fake_sefaz_process.h"
#include "tests/fake_sefaz/webservices_variant.h"
#include "tests/test_company.h"
#include "tests/testing.h"
#include "toolkit/signer.h"
#include "toolkit/webservices.h"
#include "toolkit/xml.h"

namespace nfe {
namespace {

namespace kt = korvana::testing;
using namespace std::chrono_literals;

// The tests below search logs and error messages for this text, so it must not occur there for
// another reason.
constexpr const char* kPassword = "Senha-Secreta-A1";

std::string Fixture(const std::string& name) {
  return kt::ReadFile(kt::SourcePath("tests/fake_sefaz/testdata/" + name));
}

// Every log record of the process, captured for the checks on secrets.
class LogCapture {
 public:
  // The sink keeps a reference to out_, so the previous logger is saved here and put back in the
  // destructor, before out_ goes away. The swap acts on the whole process: while this object
  // lives, records sent to the default logger land here.
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    old_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  ~LogCapture() { spdlog::set_default_logger(old_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> old_;
};

// One fake server, one certificate and one address table serve the whole suite; tests differ by
// the scenario they set on the server. Clients keep a reference to table_, so it stays alive until
// the suite ends.
class SefazClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kt::TempDir;
    // The certificate comes before the rest: the server is told to accept it, and the signer and
    // the clients read its file. It is made with the legacy option, so the client has to cope with
    // that too.
    a1_ = new korvana::testing::TestCertificate(
        korvana::testing::MakeTestCertificate(dir_->path(), /*legacy=*/true, kPassword));
    // The client's fixtures are frozen documents (fixed emission time, no QR
    // code): the fake checks their schema and signature, not the business rules.
    sefaz_ =
        new kt::FakeSefaz(*dir_ / "sefaz", {.client_certs = {a1_->cert_pem_path}, .rules = false});
    table_ = new WebServices(WebServices::Load(sefaz_->WriteWebServices(*dir_ / "ws.tsv")));
    signer_ = new AssinaturaA1(a1_->pfx_path, kPassword);
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete table_;
    delete sefaz_;
    delete a1_;
    delete dir_;
  }
  // Drops the scenario and the counters left by the previous test; the checks on request counts
  // and check_failures below need a clean start.
  void SetUp() override { sefaz_->Reset(); }

  // Makes a new client per call, always in homologation. An empty trust stands for the fake's own
  // trust directory here, while the constructor takes an empty one as the system store alone.
  static std::unique_ptr<ComunicacaoSefaz> Client(const std::string& trust = "") {
    return std::make_unique<ComunicacaoSefaz>("SP", a1_->pfx_path, kPassword, true, *table_,
                                              trust.empty() ? sefaz_->trust_dir() : trust);
  }
  static XmlDoc Signed(const std::string& fixture) {
    return signer_->Assinar(ParseXml(Fixture(fixture)));
  }
  // The fake checked schema and signature of everything it received.
  static void ExpectNoCheckFailures() {
    EXPECT_EQ(sefaz_->Stats()["check_failures"], nlohmann::json::array());
  }

  static kt::TempDir* dir_;
  static korvana::testing::TestCertificate* a1_;
  static kt::FakeSefaz* sefaz_;
  static WebServices* table_;
  static AssinaturaA1* signer_;
};

kt::TempDir* SefazClientTest::dir_;
korvana::testing::TestCertificate* SefazClientTest::a1_;
kt::FakeSefaz* SefazClientTest::sefaz_;
WebServices* SefazClientTest::table_;
AssinaturaA1* SefazClientTest::signer_;

TEST_F(SefazClientTest, EnvelopeAndAddresses) {
  EXPECT_EQ(ComunicacaoSefaz::EnvelopeSoap("NFeInutilizacao4", "<a/>"),
            "<soap12:Envelope xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\">"
            "<soap12:Body><nfeDadosMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/"
            "NFeInutilizacao4\"><a/></nfeDadosMsg></soap12:Body></soap12:Envelope>");
  auto client = Client();
  EXPECT_EQ(client->Url("nfce", "NFeAutorizacao4"), sefaz_->base_url() + "/nfce/NFeAutorizacao4");
  EXPECT_EQ(client->Url("nfe", "NFeRecepcaoEvento4"),
            sefaz_->base_url() + "/nfe/NFeRecepcaoEvento4");
}

TEST_F(SefazClientTest, AuthorizesInASynchronousLotAndBuildsTheNfeProc) {
  // Both codes mean authorized, so each must give codigo 0, while the protocol keeps the code
  // SEFAZ sent.
  for (const char* code : {"100", "150"}) {
    SCOPED_TRACE(code);
    sefaz_->Reset();
    // Pieced together because the code sits inside the quotes: for 100 the server gets
    // {"autorizacao": "100"}.
    sefaz_->SetScenario(std::string(R"({"autorizacao": ")") + code + "\"}");
    XmlDoc nfe = Signed("nfce.xml");
    // Taken before the call, as the reference for the two comparisons below: the signature covers
    // this content, so the client must not reformat it.
    const std::string sent = SerializeXml(nfe);
    ResultadoAutorizacao r = Client()->Autorizar("nfce", nfe, 10s);
    ASSERT_EQ(r.codigo, 0) << r.resposta_completa;
    ASSERT_TRUE(r.nfe_proc.has_value());
    xmlNodePtr root = r.nfe_proc->root();
    EXPECT_EQ(LocalName(root), "nfeProc");
    EXPECT_EQ(Attribute(root, "versao"), "4.00");
    EXPECT_EQ(TextAt(root, "nfe:protNFe/nfe:infProt/nfe:cStat"), code);
    EXPECT_TRUE(TextAt(root, "nfe:protNFe/nfe:infProt/nfe:nProt").has_value());
    EXPECT_EQ(TextAt(root, "nfe:protNFe/nfe:infProt/nfe:chNFe"),
              korvana::testing::kChaveNfceSp);
    // The NFe travels unchanged: lot as received, and inside the nfeProc.
    const std::string lot = sefaz_->Stats()["last"]["NFeAutorizacao4"];
    // Searching for the tag and the document as one string also proves that nothing stands between
    // them.
    EXPECT_NE(lot.find("<indSinc>1</indSinc>" + sent), std::string::npos) << lot;
    EXPECT_NE(lot.find("versao=\"4.00\""), std::string::npos);
    EXPECT_NE(lot.find("<idLote>"), std::string::npos);
    EXPECT_EQ(SerializeNode(FindChild(root, "NFe")), sent);
    ExpectNoCheckFailures();

    kt::TempDir out;
    korvana::testing::WriteFile(out / "proc.xml", SerializeXml(*r.nfe_proc));
    auto schema = korvana::testing::RunCommand(
        {"xmllint", "--noout", "--schema",
         korvana::testing::ReferencePath("nfe-schemas/PL_010_V1.30/procNFe_v4.00.xsd"),
         out / "proc.xml"});
    EXPECT_EQ(schema.exit_code, 0) << schema.err;
    // xmlsec1 is given no schema, so --id-attr tells it that Id on infNFe is an identifier;
    // without it the signature's reference would not resolve.
    auto sig =
        korvana::testing::RunCommand({"xmlsec1", "--verify", "--id-attr:Id", "infNFe",
                                      "--trusted-pem", a1_->cert_pem_path, out / "proc.xml"});
    EXPECT_EQ(sig.exit_code, 0) << sig.err;
  }
}

TEST_F(SefazClientTest, AsynchronousLotIsPolledUntilProcessed) {
  sefaz_->SetScenario(R"({"autorizacao": "async", "polls": 2})");
  ResultadoAutorizacao r = Client()->Autorizar("nfce", Signed("nfce.xml"), 10s);
  EXPECT_EQ(r.codigo, 0) << r.resposta_completa;
  auto stats = sefaz_->Stats();
  // With "polls" at 2 the first two queries find the lot still in processing and the third brings
  // the result, hence 3.
  EXPECT_EQ(stats["requests"]["NFeRetAutorizacao4"], 3);
  EXPECT_NE(stats["last"]["NFeRetAutorizacao4"].get<std::string>().find("<nRec>"),
            std::string::npos);
  ExpectNoCheckFailures();

  // Still in processing when the call's time runs out: SEFAZ not reached in time.
  sefaz_->SetScenario(R"({"autorizacao": "async", "polls": 1000})");
  // The time-out covers the polling as a whole: the 1500 ms are meant to run out well before 1000
  // polls, and the call throws instead of returning a half-done result.
  EXPECT_THROW(Client()->Autorizar("nfce", Signed("nfce.xml"), 1500ms), SefazUnreachable);
}

TEST_F(SefazClientTest, RefusalsComeBackAsTheDocumentsStatus) {
  // In the malformed case the reply has an unclosed cStat, so it does not parse. Post still lets
  // it through because a Body tag is visible, and the call ends as 999 rather than as an outage.
  struct Case {
    const char* scenario;
    int codigo;
    const char* in_body;
  } cases[] = {
      {R"({"autorizacao": "302"})", 302, "<cStat>302</cStat>"},
      {R"({"autorizacao": "539"})", 539, "Duplicidade"},
      {R"({"autorizacao": "225", "campo": "NCM"})", 225, "columnNumber:"},
      {R"({"falha": "malformed"})", 999, "<cStat>100<cStat>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    sefaz_->Reset();
    sefaz_->SetScenario(c.scenario);
    ResultadoAutorizacao r = Client()->Autorizar("nfce", Signed("nfce.xml"));
    EXPECT_EQ(r.codigo, c.codigo);
    EXPECT_FALSE(r.nfe_proc.has_value());
    EXPECT_NE(r.resposta.body.find(c.in_body), std::string::npos) << r.resposta.body;
    EXPECT_EQ(r.resposta.http_status, 200);
  }
  // A protNFe refusal hands back the protocol block alone, so the first cStat
  // is the document's and not the lot's 104.
  sefaz_->SetScenario(R"({"autorizacao": "302"})");
  ResultadoAutorizacao r = Client()->Autorizar("nfce", Signed("nfce.xml"));
  // rfind with position 0 can match at the start only, so this tests that the body begins with the
  // element.
  EXPECT_EQ(r.resposta.body.rfind("<protNFe", 0), 0u) << r.resposta.body;
  EXPECT_NE(r.resposta_completa.find("<cStat>104</cStat>"), std::string::npos);
  // The forced 225 names the field and quotes its value as a validator does.
  sefaz_->SetScenario(R"({"autorizacao": "225", "campo": "NCM"})");
  r = Client()->Autorizar("nfce", Signed("nfce.xml"));
  EXPECT_NE(r.resposta.body.find("Value '22021000'"), std::string::npos) << r.resposta.body;
}

TEST_F(SefazClientTest, DuplicateAndNoteQuery) {
  const std::string key = korvana::testing::kChaveNfceSp;
  auto client = Client();
  ASSERT_EQ(client->Autorizar("nfce", Signed("nfce.xml")).codigo, 0);
  // The same fixture carries the same access key, so the second lot is a duplicate.
  ResultadoAutorizacao again = client->Autorizar("nfce", Signed("nfce.xml"));
  EXPECT_EQ(again.codigo, 204);
  RespostaHttp q = client->ConsultarNota("nfce", key);
  EXPECT_NE(q.body.find("<retConsSitNFe"), std::string::npos);
  EXPECT_NE(q.body.find("<cStat>100</cStat>"), std::string::npos) << q.body;
  XmlDoc answer = ParseXml(q.body);
  EXPECT_NE(FindFirst(answer, "//nfe:protNFe"), nullptr);
  EXPECT_NE(sefaz_->Stats()["last"]["NFeConsultaProtocolo4"].get<std::string>().find(
                "<xServ>CONSULTAR</xServ><chNFe>" + key + "</chNFe>"),
            std::string::npos);
  ExpectNoCheckFailures();

  sefaz_->SetScenario(R"({"autorizacao": "204", "consulta": "150"})");
  EXPECT_EQ(client->Autorizar("nfce", Signed("nfce.xml")).codigo, 204);
  EXPECT_NE(client->ConsultarNota("nfce", key).body.find("<cStat>150</cStat>"), std::string::npos);
  sefaz_->SetScenario(R"({"consulta": "217"})");
  q = client->ConsultarNota("nfce", key);
  EXPECT_NE(q.body.find("<cStat>217</cStat>"), std::string::npos);
  EXPECT_EQ(q.body.find("protNFe"), std::string::npos);
  sefaz_->SetScenario(R"({"consulta": "none"})");
  // A query without a usable answer throws, unlike the 217 above, which is a normal reply that
  // just lacks a protNFe.
  EXPECT_THROW(client->ConsultarNota("nfce", key), SefazUnreachable);
}

TEST_F(SefazClientTest, ServiceStatus) {
  auto client = Client();  // SP, homologation
  RespostaHttp r = client->ConsultarStatusServico("nfce");
  XmlDoc answer = ParseXml(r.body);
  EXPECT_EQ(TextAt(answer.root(), "//nfe:retConsStatServ/nfe:cStat"), "107");
  EXPECT_EQ(r.url, sefaz_->base_url() + "/nfce/NFeStatusServico4");
  // Compared whole, so element order and namespace count too. tpAmb 2 comes from the client's
  // homologation flag and cUF 35 from its state, SP.
  EXPECT_EQ(sefaz_->Stats()["last"]["NFeStatusServico4"],
            "<consStatServ xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\">"
            "<tpAmb>2</tpAmb><cUF>35</cUF><xServ>STATUS</xServ></consStatServ>");
  sefaz_->SetScenario(R"({"status": "109"})");
  answer = ParseXml(client->ConsultarStatusServico("nfe").body);
  EXPECT_EQ(TextAt(answer.root(), "//nfe:retConsStatServ/nfe:cStat"), "109");
  ExpectNoCheckFailures();
}

// The fake's own checks: a document changed after signing or one that breaks
// the schema is refused the way SEFAZ refuses it.
TEST_F(SefazClientTest, FakeSefazChecksSignatureAndSchema) {
  XmlDoc tampered = Signed("nfce.xml");
  // Changes the text after signing, so the digest in the signature no longer fits; the refusal is
  // 297.
  xmlNodeSetContent(FindFirst(tampered, "//nfe:xProd"), BAD_CAST "PRODUTO ALTERADO");
  ResultadoAutorizacao r = Client()->Autorizar("nfce", tampered);
  EXPECT_EQ(r.codigo, 297) << r.resposta.body;
  ASSERT_EQ(sefaz_->Stats()["check_failures"].size(), 1u);

  sefaz_->Reset();
  XmlDoc invalid = ParseXml(Fixture("nfce.xml"));
  // Here the change comes before signing: the signature is good and the schema alone is broken,
  // which gives 225 instead.
  xmlNodeSetContent(FindFirst(invalid, "//nfe:NCM"), BAD_CAST "12X");
  r = Client()->Autorizar("nfce", signer_->Assinar(std::move(invalid)));
  EXPECT_EQ(r.codigo, 225);
  EXPECT_NE(r.resposta.body.find("columnNumber:"), std::string::npos) << r.resposta.body;
  EXPECT_NE(r.resposta.body.find("NCM"), std::string::npos);
  // One failure, not two, because Reset cleared the one from the first half.
  EXPECT_EQ(sefaz_->Stats()["check_failures"].size(), 1u);
}

// The benchmark mode: no checks, so even a document changed after signing passes.
TEST_F(SefazClientTest, FakeSefazWithoutChecksAuthorizesAtOnce) {
  kt::TempDir d;
  kt::FakeSefaz quick(d / "sefaz", {.client_certs = {a1_->cert_pem_path}, .checks = false});
  // Declared before the client, which holds a reference to it and must be destroyed first.
  WebServices table = WebServices::Load(quick.WriteWebServices(d / "ws.tsv"));
  XmlDoc tampered = Signed("nfce.xml");
  xmlNodeSetContent(FindFirst(tampered, "//nfe:xProd"), BAD_CAST "PRODUTO ALTERADO");
  ComunicacaoSefaz client("SP", a1_->pfx_path, kPassword, true, table, quick.trust_dir());
  EXPECT_EQ(client.Autorizar("nfce", tampered).codigo, 0);
  EXPECT_EQ(quick.Stats()["check_failures"].size(), 0u);
}

TEST_F(SefazClientTest, EventsAndInutilization) {
  // The lot and the event have separate statuses: the lot is 128 in each case, while retEvento
  // carries the code, so a refusal such as 573 comes back as a reply and not as an exception.
  for (const char* code : {"135", "136", "573"}) {
    SCOPED_TRACE(code);
    sefaz_->SetScenario(std::string(R"({"evento": ")") + code + "\"}");
    RespostaHttp r = Client()->EnviarEvento("nfce", Signed("cancelamento.xml"));
    XmlDoc answer = ParseXml(r.body);
    EXPECT_EQ(TextAt(answer.root(), "//nfe:retEnvEvento/nfe:cStat"), "128");
    EXPECT_EQ(TextAt(answer.root(), "//nfe:retEvento/nfe:infEvento/nfe:cStat"), code);
  }
  const std::string lot = sefaz_->Stats()["last"]["NFeRecepcaoEvento4"];
  EXPECT_EQ(lot.rfind("<envEvento xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.00\">"
                      "<idLote>",
                      0),
            0u)
      << lot;
  for (const char* code : {"102", "241"}) {
    SCOPED_TRACE(code);
    sefaz_->SetScenario(std::string(R"({"inutilizacao": ")") + code + "\"}");
    RespostaHttp r = Client()->Inutilizar("nfce", Signed("inutilizacao.xml"));
    EXPECT_EQ(TextAt(ParseXml(r.body).root(), "//nfe:retInutNFe/nfe:infInut/nfe:cStat"), code);
  }
  ExpectNoCheckFailures();
  // An inutNFe is not an evento and cannot go into an event lot, so the call throws.
  EXPECT_THROW(Client()->EnviarEvento("nfce", Signed("inutilizacao.xml")), Error);
}

TEST_F(SefazClientTest, EveryFailureToReachSefazIsSefazUnreachableAndLoggedWithoutSecrets) {
  kt::TempDir other;
  std::string empty_trust = other / "trust";
  // The directory exists but holds no certificate, so the client is left with the system store,
  // which does not know the fake's authority.
  std::filesystem::create_directories(empty_trust);
  // A table pointing at a port where nothing listens.
  WebServices closed = WebServices::Parse(korvana::testing::WebServicesVariant(
      kt::ReadFile(kt::SourcePath("data/webservices.tsv")),
      "https://127.0.0.1:" + std::to_string(korvana::testing::FreePort())));

  // refused points the client at the closed port and untrusted gives it the empty trust directory;
  // the other cases fail through the scenario set on the server.
  struct Case {
    const char* name;
    const char* scenario;
    bool refused = false;
    bool untrusted = false;
  } cases[] = {
      {"refused connection", "{}", true},
      {"time-out", R"({"falha": "delay", "atraso_ms": 3000})"},
      {"HTTP 503", R"({"falha": "http503"})"},
      {"no SOAP body", R"({"falha": "nosoap"})"},
      {"connection closed", R"({"falha": "close"})"},
      {"request never answered", R"({"falha": "mudo"})"},
      {"TLS never completed", R"({"falha": "tls_mudo"})"},
      {"untrusted server certificate", "{}", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sefaz_->SetScenario(c.scenario);
    // One capture per case, so the log checks never see records of an earlier failure.
    LogCapture log;
    ComunicacaoSefaz client("SP", a1_->pfx_path, kPassword, true, c.refused ? closed : *table_,
                            c.untrusted ? empty_trust : sefaz_->trust_dir());
    // A CertificadoRecusado is not a SefazUnreachable: it would pass the handler below and fail
    // the test.
    try {
      // 800 ms is shorter than the 3000 ms delay of the time-out case, and it also ends the cases
      // in which the server never answers.
      client.Autorizar("nfce", Signed("nfce.xml"), 800ms);
      ADD_FAILURE() << "no exception";
    } catch (const SefazUnreachable& e) {
      EXPECT_STRNE(e.what(), "");
      EXPECT_NE(log.text().find("SEFAZ inacess"), std::string::npos) << log.text();
      EXPECT_NE(log.text().find(e.what()), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos);
    }
    EXPECT_EQ(log.text().find(kPassword), std::string::npos);
    EXPECT_EQ(log.text().find("PRIVATE KEY"), std::string::npos);
  }
}

// A client certificate the server refuses: sefaz_client_certificado_test.cc.

TEST_F(SefazClientTest, WrongPasswordFailsWithoutShowingIt) {
  try {
    // The file is read in the constructor, so a wrong password shows up here, before any request.
    ComunicacaoSefaz client("SP", a1_->pfx_path, "Palavra-Errada-99", true, *table_, "");
    ADD_FAILURE() << "no exception";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find("Palavra-Errada-99"), std::string::npos);
  }
}

// A fresh fake SEFAZ, so that no connection of the other tests is open to it.
TEST_F(SefazClientTest, ConnectionsAreReusedAcrossOperationsAndClients) {
  kt::TempDir d;
  kt::FakeSefaz fresh(d / "sefaz", {.client_certs = {a1_->cert_pem_path}, .rules = false});
  WebServices table = WebServices::Load(fresh.WriteWebServices(d / "ws.tsv"));
  const std::string key = korvana::testing::kChaveNfceSp;
  {
    // Ends with the block, before the second client exists, so a reused connection must come from
    // the cache shared by certificate and not from the client object.
    ComunicacaoSefaz first("SP", a1_->pfx_path, kPassword, true, table, fresh.trust_dir());
    EXPECT_EQ(first.Autorizar("nfce", Signed("nfce.xml")).codigo, 0);
  }
  ComunicacaoSefaz second("SP", a1_->pfx_path, kPassword, true, table, fresh.trust_dir());
  second.ConsultarNota("nfce", key);
  second.EnviarEvento("nfce", Signed("cancelamento.xml"));
  auto stats = fresh.Stats();
  EXPECT_EQ(stats["connections"], 1) << stats.dump();

  // Parallel operations: at most one connection per thread, never a mix-up.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        try {
          // An object serves one thread at a time, so each round makes its own client.
          ComunicacaoSefaz c("SP", a1_->pfx_path, kPassword, true, table, fresh.trust_dir());
          if (c.ConsultarNota("nfce", key).body.find("<cStat>100</cStat>") != std::string::npos)
            ++ok;
        } catch (const Error& e) {
          // An exception leaving a thread function would end the whole process, so it is reported
          // here instead.
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 12);
  // The connection already open plus at most one new one for each of the 4 threads.
  EXPECT_LE(fresh.Stats()["connections"], 5);
}

}  // namespace
}  // namespace nfe
