// Company certificates through the HTTP API against the fake SEFAZ, with
// certificates made for each case by the test CA the fake accepts: one ten
// days from its end (warned at init, in "GET /api/fiscal/status", on the home
// page and once a day in the tray; emissions go on), expired and not yet
// valid (emission, transmission and events refused naming the company and
// the date; nothing reaches SEFAZ, no contingency, no outage), one SEFAZ
// refuses in the TLS handshake (an error, never an outage), one of another
// company (init refused). And the contingency documents waiting to be
// transmitted, in the status and on the home page, with the age warning.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "api/routes/identity_routes.h"
#include "api/routes/routes.h"
#include "api/routes/station_parts.h"
#include "core/config/config.h"
#include "core/nfe/service/validade_certificado.h"
#include "tests/e2e/e2e_test_base.h"
#include "tests/test_certificates.h"
#include "toolkit/data_hora.h"

namespace korvana::e2e {
namespace {

namespace fs = std::filesystem;
constexpr long long kDay = 86400;

class CertificateE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    agent_->fiscal().quadro_certificados().esquecer_avisos_bandeja();
    agent_->fiscal().quadro_certificados().definir_ouvinte_bandeja([this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mu_);
      notices_.push_back(t);
    });
  }
  void TearDown() override {
    agent_->fiscal().quadro_certificados().definir_ouvinte_bandeja(nullptr);
    fs::remove(config::CONFIG_FILE);
    E2ETest::TearDown();
  }

  // A company whose certificate the test CA (or `issuer`) issued with the
  // validity [now + from, now + until] and the CNPJ `cert_cnpj` in its CN
  // and otherName; registered at the fake SEFAZ with its CSC.
  Company Make(const std::string& id, const std::string& cnpj, long long from, long long until,
               const std::string& cert_cnpj = "", const testing::TestCa* issuer = nullptr) {
    Company c;
    c.id = id;
    c.cnpj = cnpj;
    c.password = "Senha-" + id;
    c.csc = "CSCHOM" + id + "0123456789";
    c.csc_producao = "CSCPRD" + id + "0123456789";
    testing::CertificateSpec spec;
    const std::string holder = cert_cnpj.empty() ? cnpj : cert_cnpj;
    spec.cn = testing::CompanyName(id) + ":" + holder;
    spec.san_cnpj = holder;
    spec.not_before_seconds = from;
    spec.not_after_seconds = until;
    spec.issuer = issuer ? issuer : &agent_->client_ca();
    spec.password = c.password;
    c.cert = testing::MakeCertificate(agent_->tmp_dir() + "/../cert-" + id, spec);
    agent_->sefaz().RegisterCsc(cnpj, "2", "000001", c.csc);
    return c;
  }
  Answer Init(const Company& c) {
    return agent_->Post("/api/fiscal/init", InitBodyFor(Json::array({StoreRecord(c, c.id, c.id)})));
  }
  Json StatusOf(const std::string& company_id) {
    Answer a = agent_->Get("/api/fiscal/status");
    EXPECT_EQ(a.status, 200) << a.body.dump();
    for (const Json& e : a.body["certificates"])
      if (e["companyId"] == company_id) return e;
    return nullptr;
  }
  std::string HomePage() {
    StationParts station({Env::Default(), agent_->work_dir(), {}});
    return routes::render_home_page(station.get_security_mgr(), "test", agent_->fiscal());
  }
  std::vector<std::string> Notices() {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
  }
  std::vector<std::string> OutboxFiles(const std::string& prefix) const {
    std::vector<std::string> out;
    const std::string dir = agent_->work_dir() + "/logs/outbox";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
  }
  bool AnyServiceOffline() {
    const Answer a = agent_->Get("/api/fiscal/status");
    for (const Json& s : a.body["services"])
      if (!s["online"].get<bool>()) return true;
    return false;
  }
  static std::string Date(long long from_now) {
    nfe::DataHora d = nfe::EmFuso(std::chrono::time_point_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() + std::chrono::seconds(from_now)));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d.dia, d.mes, d.ano);
    return buf;
  }

  std::mutex mu_;
  std::vector<std::string> notices_;
};

TEST_F(CertificateE2ETest, TenDaysLeftIsWarnedAtInitInTheStatusOnTheHomePageAndOnceADayInTheTray) {
  const Company c = Make("C10", "44444444000191", -300 * kDay, 10 * kDay - 60);
  Answer init = Init(c);
  ASSERT_EQ(init.status, 200) << init.body.dump();
  ASSERT_TRUE(init.body.contains("warnings")) << init.body.dump();
  ASSERT_EQ(init.body["warnings"].size(), 1u) << init.body.dump();
  const std::string warning = init.body["warnings"][0];
  for (const std::string& part : {std::string("EMPRESA TESTE C10 LTDA"),
                                  std::string("44.444.444/0001-91"), "vence em " + Date(10 * kDay - 60),
                                  std::string("faltam 10 dias")})
    EXPECT_NE(warning.find(part), std::string::npos) << part << " in " << warning;

  Json st = StatusOf("C10");
  ASSERT_TRUE(st.is_object());
  EXPECT_EQ(st["situation"], "expiring");
  EXPECT_EQ(st["daysLeft"], 10);
  EXPECT_EQ(st["cnpj"], "44444444000191");
  EXPECT_EQ(st["certificateCnpj"], "44444444000191");
  EXPECT_EQ(st["warning"], warning);
  EXPECT_TRUE(st["validUntil"].is_string());

  const std::string page = HomePage();
  EXPECT_NE(page.find("<h2>Empresas</h2>"), std::string::npos);
  EXPECT_NE(page.find("data-empresa=\"C10\" data-situacao=\"expiring\""), std::string::npos);
  for (const std::string& part : {std::string("EMPRESA TESTE C10 LTDA"),
                                  std::string("44.444.444/0001-91"), Date(10 * kDay - 60),
                                  std::string("<td>10</td>"), std::string("aviso-certificados")})
    EXPECT_NE(page.find(part), std::string::npos) << part;

  // One notice at init; the emissions that follow go on, with no second notice the same day.
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0], warning);
  for (int i = 0; i < 2; ++i) {
    Answer a = agent_->Post("/api/fiscal/emit", agent_->Sale(c));
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["status"], "authorized") << a.body.dump();
  }
  EXPECT_EQ(Notices().size(), 1u);
  // A day later (the notice memory forgotten), the next emission gives it again.
  agent_->fiscal().quadro_certificados().esquecer_avisos_bandeja();
  ASSERT_EQ(agent_->Post("/api/fiscal/emit", agent_->Sale(c)).body["status"], "authorized");
  EXPECT_EQ(Notices().size(), 2u);

  // The warning window is a setting: 5 days leaves this certificate unwarned.
  testing::WriteFile(config::CONFIG_FILE, R"({"certificate_expiry_warning_days": 5})");
  EXPECT_FALSE(Init(c).body.contains("warnings"));
  EXPECT_EQ(StatusOf("C10")["situation"], "valid");
  EXPECT_TRUE(StatusOf("C10")["warning"].is_null());
}

TEST_F(CertificateE2ETest, ExpiredOrNotYetValidRefusesEverythingAndNothingReachesSefaz) {
  struct Case {
    const char* id;
    const char* cnpj;
    long long from, until;
    std::string says;  // in every refusal
    const char* situation;
  } cases[] = {
      {"VENCIDO", "55555555000191", -400 * kDay, -2 * kDay, "venceu em " + Date(-2 * kDay),
       "expired"},
      {"FUTURO", "66666666000191", 3 * kDay, 400 * kDay,
       "ainda não é válido: vale a partir de " + Date(3 * kDay), "notYetValid"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    const Company c = Make(k.id, k.cnpj, k.from, k.until);
    Answer init = Init(c);
    ASSERT_EQ(init.status, 200) << init.body.dump();
    ASSERT_EQ(init.body["warnings"].size(), 1u) << init.body.dump();
    EXPECT_EQ(StatusOf(k.id)["situation"], k.situation);
    EXPECT_NE(HomePage().find("data-empresa=\"" + std::string(k.id) + "\" data-situacao=\"" +
                              k.situation + "\""),
              std::string::npos);

    const Json stats_before = agent_->sefaz().Stats();
    Json sale = agent_->Sale(c);
    Answer emit = agent_->Post("/api/fiscal/emit", sale);
    ASSERT_EQ(emit.status, 200) << emit.body.dump();
    EXPECT_EQ(emit.body["status"], "error") << emit.body.dump();
    const std::string message = emit.body.value("message", "");
    EXPECT_NE(message.find("EMPRESA TESTE " + std::string(k.id) + " LTDA"), std::string::npos)
        << message;
    EXPECT_NE(message.find(k.says), std::string::npos) << message;
    EXPECT_NE(message.find("nenhum documento em contingência"), std::string::npos) << message;
    EXPECT_FALSE(emit.body.contains("accessKey"));
    EXPECT_EQ(Pending()[sale["documentId"].get<std::string>()]["status"], "error");

    Json cancel = {{"companyId", c.id},
                   {"accessKey", "412612" + std::string(k.cnpj) + "650010000000011123456780"},
                   {"protocol", "141260000000001"},
                   {"justification", "Cliente desistiu da compra no caixa"}};
    Answer ev = agent_->Post("/api/fiscal/cancel", cancel);
    EXPECT_EQ(ev.status, 400) << ev.body.dump();
    EXPECT_NE(ev.body.value("message", "").find(k.says), std::string::npos) << ev.body.dump();

    Json inut = {{"companyId", c.id}, {"year", "26"}, {"series", 1}, {"initialNumber", 5},
                 {"finalNumber", 6}, {"justification", "Numeracao pulada por falha no PDV"}};
    Answer in = agent_->Post("/api/fiscal/inutilization", inut);
    EXPECT_EQ(in.status, 400) << in.body.dump();

    // Nothing reached the fake SEFAZ: no connection, no request; no
    // contingency document, no outbox entry, no outage.
    const Json stats_after = agent_->sefaz().Stats();
    EXPECT_EQ(stats_after["requests"], stats_before["requests"]);
    EXPECT_EQ(stats_after["connections"], stats_before["connections"]);
    EXPECT_TRUE(OutboxFiles("contingencia-").empty());
    EXPECT_TRUE(OutboxFiles("emissao-").empty());
    EXPECT_FALSE(AnyServiceOffline());
  }
  EXPECT_EQ(Output().find("Ativando contingência"), std::string::npos);
}

TEST_F(CertificateE2ETest, ACertificateSefazRefusesInTheHandshakeIsAnErrorNotAnOutage) {
  // Valid dates, but issued by an authority the fake SEFAZ does not know.
  const testing::TestCa stranger = testing::MakeTestCa(agent_->tmp_dir() + "/../ca-estranha",
                                                       "AC ESTRANHA");
  const Company c = Make("ESTRANHA", "77777777000191", -kDay, 300 * kDay, "", &stranger);
  ASSERT_EQ(Init(c).status, 200);
  const int before = Requests("NFeAutorizacao4");
  Json sale = agent_->Sale(c);
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["status"], "error") << a.body.dump();
  const std::string message = a.body.value("message", "");
  EXPECT_NE(message.find("EMPRESA TESTE ESTRANHA LTDA"), std::string::npos) << message;
  EXPECT_NE(message.find("recusou o certificado digital"), std::string::npos) << message;
  EXPECT_NE(message.find("unknown CA"), std::string::npos) << message;
  EXPECT_EQ(Requests("NFeAutorizacao4"), before);
  EXPECT_TRUE(OutboxFiles("contingencia-").empty());
  EXPECT_TRUE(OutboxFiles("emissao-").empty());
  EXPECT_FALSE(AnyServiceOffline());
  // The same state's SEFAZ is not taken for down: the next sale of another company is sent.
  Answer next = agent_->Post("/api/fiscal/emit", agent_->Sale(agent_->loja_a()));
  EXPECT_EQ(next.body["status"], "authorized") << next.body.dump();
  EXPECT_EQ(Output().find("Ativando contingência"), std::string::npos);
}

TEST_F(CertificateE2ETest, ACertificateOfAnotherCompanyIsRefusedAtInit) {
  // A branch of the same company (same CNPJ root) is accepted ...
  const Company filial = Make("FILIAL", "11111111000272", -kDay, 300 * kDay, testing::kCnpj);
  Answer ok = Init(filial);
  EXPECT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_FALSE(ok.body.contains("warnings")) << ok.body.dump();
  // ... a certificate of another CNPJ root is not, and nothing of the init is registered.
  const Company outra = Make("OUTRA", "88888888000191", -kDay, 300 * kDay, "55555555000191");
  Json body = InitBodyFor(Json::array(
      {StoreRecord(filial, "FILIAL-2", "FILIAL"), StoreRecord(outra, outra.id, outra.id)}));
  Answer refused = agent_->Post("/api/fiscal/init", body);
  EXPECT_EQ(refused.status, 400) << refused.body.dump();
  EXPECT_EQ(refused.body["status"], "error");
  const std::string message = refused.body.value("message", "");
  for (const char* part : {"OUTRA", "55.555.555/0001-91", "raiz 55555555", "88888888"})
    EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
  EXPECT_EQ(agent_->Post("/api/fiscal/emit", agent_->Sale(outra)).body["message"],
            "Empresa não carregada na memória.");
  Json other_branch = agent_->Sale(filial);
  other_branch["companyId"] = "FILIAL-2";
  EXPECT_EQ(agent_->Post("/api/fiscal/emit", other_branch).status, 400);
}

TEST_F(CertificateE2ETest, WaitingContingencyDocumentsAreListedWithTheirAgeAndWarnedWhenOld) {
  agent_->UseTable(agent_->DeadTable());
  std::vector<std::string> keys;
  for (int i = 0; i < 2; ++i) {  // the second while the outage is known: nothing is sent
    Answer a = agent_->Post("/api/fiscal/emit", agent_->Sale(agent_->loja_a()));
    ASSERT_EQ(a.body["status"], "contingency") << a.body.dump();
    keys.push_back(a.body["accessKey"]);
  }
  auto waiting = [&] {
    Json c = agent_->Get("/api/fiscal/status").body["contingencies"];
    Json mine = Json::array();
    for (const Json& d : c["documents"])
      if (d["accessKey"] == keys[0] || d["accessKey"] == keys[1]) mine.push_back(d);
    c["mine"] = mine;
    return c;
  };
  Json c = waiting();
  ASSERT_EQ(c["mine"].size(), 2u) << c.dump();
  EXPECT_EQ(c["warningAfterHours"], 24);
  EXPECT_TRUE(c["warning"].is_null()) << c.dump();
  for (const Json& d : c["mine"]) {
    EXPECT_EQ(d["companyId"], "loja-a");
    EXPECT_EQ(d["model"], "65");
    EXPECT_LT(d["ageHours"].get<double>(), 1.0);
    EXPECT_FALSE(d["late"].get<bool>());
  }

  // The first one kept 30 hours ago: past the deadline setting.
  const std::string entry = agent_->work_dir() + "/logs/outbox/contingencia-" + keys[0] + ".json";
  Json kept = Json::parse(testing::ReadFile(entry));
  kept["createdAt"] = nfe::EmFuso(std::chrono::time_point_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now() - std::chrono::hours(30)))
                          .Iso();
  testing::WriteFile(entry, kept.dump());
  c = waiting();
  ASSERT_TRUE(c["warning"].is_string()) << c.dump();
  EXPECT_NE(c["warning"].get<std::string>().find(keys[0]), std::string::npos);
  EXPECT_NE(c["warning"].get<std::string>().find("há mais de 24 h"), std::string::npos);
  EXPECT_EQ(c["documents"][0]["accessKey"], keys[0]);  // oldest first
  EXPECT_TRUE(c["documents"][0]["late"].get<bool>());
  EXPECT_NEAR(c["documents"][0]["ageHours"].get<double>(), 30.0, 0.2);

  std::string page = HomePage();
  EXPECT_NE(page.find("Contingências aguardando transmissão"), std::string::npos);
  EXPECT_NE(page.find("data-chave=\"" + keys[0] + "\" data-situacao=\"expired\""),
            std::string::npos);
  EXPECT_NE(page.find("data-chave=\"" + keys[1] + "\" data-situacao=\"valid\""),
            std::string::npos);
  EXPECT_NE(page.find("30.0 h"), std::string::npos);
  EXPECT_NE(page.find("aviso-contingencias"), std::string::npos);

  // Transmitted and authorized, a document leaves the list.
  agent_->UseTable(agent_->sefaz_table());
  for (const std::string& key : keys) {
    Answer t = agent_->Post("/api/fiscal/transmit",
                            {{"companyId", "loja-a"},
                             {"xmlBase64", testing::Base64Encode(testing::ReadFile(
                                               agent_->ArchivePath("loja-a", key + ".xml")))}});
    EXPECT_EQ(t.body["status"], "authorized") << t.body.dump();
    if (key == keys[0]) {
      EXPECT_EQ(waiting()["mine"].size(), 1u);
    }
  }
  c = waiting();
  EXPECT_TRUE(c["mine"].empty()) << c.dump();
  EXPECT_TRUE(c["warning"].is_null());
  EXPECT_NE(HomePage().find("id=\"nenhuma-contingencia\""), std::string::npos);
}

}  // namespace
}  // namespace korvana::e2e
