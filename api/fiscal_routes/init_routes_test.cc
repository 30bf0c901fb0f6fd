// "POST /api/fiscal/init" over the real HTTP layer and a registry of the
// test's own.
#include "api/fiscal_routes/fiscal_routes.h"
#include "core/store/company_registry.h"
#include "tests/served_app.h"
#include "tests/test_company.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace korvana::fiscal_routes {

using store::CompanyRegistry;
using store::kMaxCertificateBase64;
using store::kMaxCompanies;
namespace {

// A real App on a free loopback port serving "POST /api/fiscal/init" over a
// registry of the test's own.
class InitRouteTest : public ::testing::Test {
 protected:
  // Routes straight to init_station with a 30-day warning window, not through
  // register_init_routes, so no outbox recovery is started by these tests.
  void SetUp() override {
    app_.route("POST", "/api/fiscal/init",
               [this](const http::Request& r) { return init_station(r, registry_, quadro_, 30); });
    served_ = std::make_unique<testing::ServedApp>(app_);
    port_ = served_->port();
  }
  // Drops the server while the registry, the table and the app are still alive, because the
  // handler reaches them through `this`.
  void TearDown() override {
    served_.reset();
  }

  // Posts `body` and returns {status, parsed answer}.
  std::pair<int, Json> Init(const Json& body) {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Post("/api/fiscal/init", body.dump(), "application/json");
    EXPECT_TRUE(res);
    // Without a response there is nothing to dereference; status 0 and a null answer make the
    // caller's own expectations fail too.
    if (!res) return {0, nullptr};
    return {res->status, Json::parse(res->body)};
  }

  // `count` is the size of the whole registry, not of the request. Comparing the complete answer
  // with this also proves that it carries no `warnings`.
  static Json Ok(int count) {
    return {{"status", "ok"},
            {"message", "Estação pronta. " + std::to_string(count) + " empresas carregadas."}};
  }

  // What a record holds for its readers, secrets revealed; nothing (null)
  // for an unset value: address [state, city, zipcode], developer [cnpj,
  // contato, email, fone], csc [idCscHomologacao, cscHomologacao,
  // idCscProducao, cscProducao].
  static Json Read(const store::CompanyRecord& r) {
    // Json() is null, so an unset optional can be told apart from a text that is present but
    // empty.
    const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
    const registros::Credenciais& c = r.credenciais;
    const registros::ResponsavelTecnico& d = r.responsavel_tecnico;
    return {{"cnpj", opt(r.cnpj)},
            {"certificate", c.revelar_certificado()},
            {"password", c.revelar_senha()},
            {"uf", opt(r.uf)},
            {"name", r.nome},
            {"tradeName", r.nome_fantasia},
            {"ie", opt(r.ie)},
            {"crt", r.crt_texto},
            {"csc", {c.id_csc_homologacao, c.csc_homologacao.revelar(), c.id_csc_producao,
                     c.csc_producao.revelar()}},
            {"address", {opt(r.endereco.uf), opt(r.endereco.municipio), opt(r.endereco.cep)}},
            {"developer", {d.cnpj, d.contato, d.email, d.fone}},
            {"csosn", opt(r.padroes_fiscais.csosn)}};
  }

  // The server is declared last and so destroyed first, before the members its handler uses, even
  // if TearDown did not run.
  CompanyRegistry registry_;
  service::QuadroCertificados quadro_;
  http::App app_;
  int port_ = 0;
  std::unique_ptr<testing::ServedApp> served_;
};

// The steps share one registry, so the counts add up: 0, then A makes 1, B and C make 3, D is new
// while A is replaced for 4, and E sent twice adds only one for 5.
TEST_F(InitRouteTest, CountsEveryCompanyInTheRegistryAndKeepsThePlural) {
  struct Step {
    Json companies;
    int count;
  } steps[] = {
      {Json::array(), 0},
      {Json::array({{{"companyId", "A"}}}), 1},
      {Json::array({{{"companyId", "B"}}, {{"companyId", "C"}}}), 3},
      {Json::array({{{"companyId", "D"}}, {{"companyId", "A"}}}), 4},
      {Json::array(
           {{{"companyId", "E"}, {"name", "first"}}, {{"companyId", "E"}, {"name", "second"}}}),
       5},
  };
  for (const auto& step : steps) {
    auto [status, answer] = Init({{"companies", step.companies}});
    EXPECT_EQ(status, 200) << step.companies;
    EXPECT_EQ(answer, Ok(step.count)) << step.companies;
  }
  EXPECT_EQ(Init(Json::object()).second, Ok(5));  // no `companies` at all
  // Of two elements with the same id in one request, the later one wins.
  EXPECT_EQ(registry_.find("E")->nome, "second");
  EXPECT_EQ(registry_.find("a"), nullptr);   // ids are compared exactly
  EXPECT_EQ(registry_.find("A "), nullptr);  // and not trimmed
}

// One request carries a company with every key and one with only its id, so that each default can
// be seen beside a given value. The keys `extra` and `ignored` must have no effect.
TEST_F(InitRouteTest, BuildsRecordsWithTheDefaultsOnlyForMissingKeys) {
  Json full = {{"companyId", "full"},
               {"document", korvana::testing::kCnpj},
               {"certificateBase64", "MIIC"},
               {"certificatePassword", "s3nha"},
               {"address", {{"state", "SP"}, {"city", "São Paulo"}, {"extra", 1}}},
               {"name", "Loja LTDA"},
               {"nome_fantasia", "Loja"},
               {"ie", "123"},
               {"crt", "3"},
               {"cscHomologacao", "csc-h"},
               {"idCscHomologacao", "1"},
               {"cscProducao", "csc-p"},
               {"idCscProducao", "2"},
               {"fiscalDefaults", {{"csosn", "102"}}},
               {"ignored", true}};
  Json developer = {{"cnpj", "99888777000166"}, {"contato", "Dev"}};
  // Only the status is checked: a certificate that cannot be read still gives 200 but would add
  // `warnings`. The developer block stands beside the list and applies to both companies.
  ASSERT_EQ(Init({{"companies", {full, {{"companyId", "bare"}}}}, {"developer", developer}}).first,
            200);

  // `uf` comes from address.state. The missing zipcode reads as null, while the developer fields
  // that were not sent read as empty text.
  Json expected_full = {{"cnpj", korvana::testing::kCnpj},
                        {"certificate", "MIIC"},
                        {"password", "s3nha"},
                        {"uf", "SP"},
                        {"name", "Loja LTDA"},
                        {"tradeName", "Loja"},
                        {"ie", "123"},
                        {"crt", "3"},
                        {"csc", {"1", "csc-h", "2", "csc-p"}},
                        {"address", {"SP", "São Paulo", nullptr}},
                        {"developer", {"99888777000166", "Dev", "", ""}},
                        {"csosn", "102"}};
  EXPECT_EQ(Read(*registry_.find("full")), expected_full);
  // The tax regime is held twice, as the text that was sent and as an enum value; \"3\" must give
  // kRegimeNormal.
  EXPECT_EQ(registry_.find("full")->crt, registros::RegimeTributario::kRegimeNormal);

  // Three kinds of default appear here: null for the optional fields, empty text for the
  // certificate, password and CSC values, and fixed placeholder texts for the two names.
  Json expected_bare = {{"cnpj", nullptr},
                        {"certificate", ""},
                        {"password", ""},
                        {"uf", nullptr},
                        {"name", "Razao Social Omitida"},
                        {"tradeName", "Fantasia Omitida"},
                        {"ie", nullptr},
                        {"crt", "1"},
                        {"csc", {"", "", "", ""}},
                        {"address", {nullptr, nullptr, nullptr}},
                        {"developer", {"99888777000166", "Dev", "", ""}},
                        {"csosn", nullptr}};
  EXPECT_EQ(Read(*registry_.find("bare")), expected_bare);
  // A missing crt reads as \"1\" and must give the matching enum value, not an unset one.
  EXPECT_EQ(registry_.find("bare")->crt, registros::RegimeTributario::kSimplesNacional);

  // A later request without `developer` gives its companies an empty block;
  // the companies registered before keep theirs.
  ASSERT_EQ(Init({{"companies", {{{"companyId", "later"}, {"address", {{"city", "X"}}}}}}}).first,
            200);
  EXPECT_EQ(Read(*registry_.find("later"))["developer"], Json({"", "", "", ""}));
  EXPECT_EQ(Read(*registry_.find("later"))["uf"], nullptr);
  EXPECT_EQ(Read(*registry_.find("later"))["address"], Json({nullptr, "X", nullptr}));
  EXPECT_EQ(Read(*registry_.find("full"))["developer"], expected_full["developer"]);
}

// Elements are taken in order without a rollback for these faults: the company before the bad
// element stays registered and the one after it is not reached.
TEST_F(InitRouteTest, StopsAtTheFirstBadElementKeepingWhatCameBefore) {
  struct Case {
    const char* name;
    Json bad;
    const char* named;  // a word the message must contain
  } cases[] = {
      {"no companyId", {{"name", "x"}}, "companyId"},
      {"companyId not text", {{"companyId", 7}}, "companyId"},
      {"address not an object", {{"companyId", "x"}, {"address", "Rua"}}, "address"},
      {"element not an object", "just text", "objeto"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets fresh ids, ok0 and after0, then ok1 and after1. A reused id would replace a
    // record and the size would not grow by one. `n` is raised only in the second initialiser, so
    // both names share a number.
    std::string before = "ok" + std::to_string(n), after = "after" + std::to_string(n++);
    size_t count = registry_.size();
    auto [status, answer] =
        Init({{"companies", {{{"companyId", before}}, c.bad, {{"companyId", after}}}}});
    EXPECT_EQ(status, 500) << c.name;
    EXPECT_EQ(answer["status"], "error") << c.name;
    EXPECT_NE(answer["message"].get<std::string>().find(c.named), std::string::npos)
        << c.name << ": " << answer;
    EXPECT_NE(registry_.find(before), nullptr) << c.name;
    EXPECT_EQ(registry_.find(after), nullptr) << c.name;
    EXPECT_EQ(registry_.size(), count + 1) << c.name;
  }
  // `companies` of the wrong type and a body that is not an object are failures, unlike an object
  // without `companies`, which the first test sees answered with 200.
  EXPECT_EQ(Init({{"companies", "not a list"}}).first, 500);
  EXPECT_EQ(Init(Json::array()).first, 500);
}

// A company id names the company's archive directory: one that is not a
// plain file name on every system is refused, naming it, and the request
// registers nothing (its valid companies included).
TEST_F(InitRouteTest, CompanyIdsThatAreNotPlainFileNamesAreRefused) {
  // The length is given for the id with a NUL inside, since the text would otherwise end there and
  // become the valid id \"a\". CON, nul.txt and Lpt1 are device names on Windows, whatever their
  // case or extension, and Windows drops a trailing space or dot.
  const std::string refused[] = {"../x", "a/b", "..", ".", "", "a\\b", std::string("a\0b", 3),
                                 "c:x", "loja\n2", "x ", "x.", "CON", "nul.txt", "Lpt1",
                                 "a*b", "a|b", std::string(256, 'x')};
  for (const std::string& id : refused) {
    // The bad id stands between two good ones. \"boa\" comes first and must still not be kept, in
    // contrast to the faults of the test above.
    auto [status, answer] =
        Init({{"companies", {{{"companyId", "boa"}}, {{"companyId", id}}, {{"companyId", "c"}}}}});
    EXPECT_EQ(status, 500) << Json(id);
    const std::string message = answer["message"].get<std::string>();
    EXPECT_NE(message.find("companyId"), std::string::npos) << message;
    // The message quotes the id as JSON and cuts it to 80 bytes: the 256 letters must show as 80
    // within quotes, and the line break of \"loja\\n2\" as an escape, so that an id cannot break a
    // log line.
    const std::string shown = Json(id.substr(0, 80)).dump();
    EXPECT_NE(message.find(shown), std::string::npos) << shown << " in " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << "a raw line break in " << message;
    EXPECT_EQ(registry_.size(), 0u) << message;
  }
  // Near misses that must pass: an inner space, an accent, a dot in the middle, a word that merely
  // begins with \"con\", and COM0, which is not among the refused device names.
  for (const char* id : {"loja-a", "Loja_01", "filial.2", "São Paulo", "conta", "COM0"}) {
    EXPECT_EQ(Init({{"companies", {{{"companyId", id}}}}}).first, 200) << id;
    EXPECT_NE(registry_.find(id), nullptr) << id;
  }
}

TEST_F(InitRouteTest, CompaniesPastTheCapAreRefusedAndNothingOfTheRequestIsKept) {
  // The range is half open: batch(0, 3) gives c0, c1 and c2.
  auto batch = [](int from, int to) {
    Json companies = Json::array();
    for (int i = from; i < to; ++i) companies.push_back({{"companyId", "c" + std::to_string(i)}});
    return companies;
  };
  const int cap = static_cast<int>(kMaxCompanies);
  ASSERT_EQ(Init({{"companies", batch(0, cap - 4)}}), std::make_pair(200, Ok(cap - 4)));

  // Ten new companies where four fit: the fifth is named, none is kept.
  Json companies = batch(0, 3);  // already registered: replaced, not counted
  // With cap - 4 companies registered, the new ids run from c(cap - 4) to c(cap + 5). The first
  // four would fill the registry, so the one named in the message is c(cap).
  for (const Json& c : batch(cap - 4, cap + 6)) companies.push_back(c);
  auto [status, answer] = Init({{"companies", companies}});
  EXPECT_EQ(status, 500);
  const std::string message = answer["message"].get<std::string>();
  EXPECT_NE(message.find("Limite de " + std::to_string(cap) + " empresas"), std::string::npos)
      << message;
  EXPECT_NE(message.find("\"c" + std::to_string(cap) + "\""), std::string::npos) << message;
  EXPECT_NE(message.find("Nenhuma empresa desta requisição foi registrada"), std::string::npos);
  // The size is unchanged and even the first new id, which would have fitted, is absent: the limit
  // is applied to the request as a whole.
  EXPECT_EQ(registry_.size(), size_t(cap - 4));
  EXPECT_EQ(registry_.find("c" + std::to_string(cap - 4)), nullptr);

  // Up to the cap, and replacing companies at the cap, still works.
  EXPECT_EQ(Init({{"companies", batch(cap - 4, cap)}}).second, Ok(cap));
  EXPECT_EQ(Init({{"companies", batch(0, cap)}}).second, Ok(cap));
  // At the cap a single new id is refused, although the line before could replace every company.
  EXPECT_EQ(Init({{"companies", batch(cap, cap + 1)}}).first, 500);
  EXPECT_EQ(registry_.size(), size_t(cap));
}

// The limit is inclusive: a text of exactly kMaxCertificateBase64 characters passes and one more
// character fails. The filler is no real certificate, which is enough here because an unreadable
// one only adds a warning.
TEST_F(InitRouteTest, CertificatesPastTheCapAreRefused) {
  const std::string at_cap(kMaxCertificateBase64, 'A');
  ASSERT_EQ(Init({{"companies", {{{"companyId", "ok"}, {"certificateBase64", at_cap}}}}}).first,
            200);
  auto [status, answer] =
      Init({{"companies",
             {{{"companyId", "nova"}},
              {{"companyId", "grande"}, {"certificateBase64", at_cap + "A"}}}}});
  EXPECT_EQ(status, 500);
  const std::string message = answer["message"].get<std::string>();
  EXPECT_NE(message.find("\"grande\""), std::string::npos) << message;
  EXPECT_NE(message.find("o limite é 256 KiB"), std::string::npos) << message;
  // \"nova\" is valid and comes before the oversized element, yet it is not kept; the one company
  // left is \"ok\" from the first request.
  EXPECT_EQ(registry_.find("nova"), nullptr);
  EXPECT_EQ(registry_.size(), 1u);
}

// Uses a client of its own because Init sends well-formed JSON under the JSON content type. The
// same body fails once for its type (415) and once for being cut after 20 characters, in the
// middle of the first key of the element (400).
TEST_F(InitRouteTest, RefusedBodiesRegisterNothing) {
  httplib::Client client("127.0.0.1", port_);
  std::string body = R"({"companies": [{"companyId": "X"}]})";
  auto res = client.Post("/api/fiscal/init", body, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 415);
  res = client.Post("/api/fiscal/init", body.substr(0, 20), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(registry_.size(), 0u);
}

// Sends a distinct marker in each secret field and searches everything that could show it: the
// log, both answers and the printed records.
TEST_F(InitRouteTest, SecretsNeverReachTheLog) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  // Set after the swap so that it reaches the capturing logger; at trace level no message is
  // filtered out before the search.
  spdlog::set_level(spdlog::level::trace);
  Json secret = {{"companyId", "S"},
                 {"certificateBase64", "CERT-SECRET"},
                 {"certificatePassword", "PASS-SECRET"},
                 {"cscProducao", "CSC-SECRET"},
                 {"cscHomologacao", "CSCH-SECRET"}};
  const Json developer = {{"cnpj", "99888777000166"}, {"idCsrt", 1}, {"csrt", "CSRT-SECRET"}};
  const Json ok = Init({{"companies", {secret}}, {"developer", developer}}).second;
  const auto record = registry_.find("S");
  // The second element has a password but no companyId, so the error text is made for an element
  // that holds a secret.
  const Json failed =  // a failing request
      Init({{"companies", {secret, {{"certificatePassword", "PASS-SECRET"}}}}}).second;
  // Put back before the first ASSERT, which may leave the test early; the default logger would
  // otherwise keep writing to a stream that no longer exists.
  spdlog::set_default_logger(previous);
  // What the log, the answers and a test framework's printing of the record
  // (with its credentials and technical responsible) show.
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->responsavel_tecnico.csrt);
  const std::string shown = captured.str() + ok.dump() + failed.dump() +
                            ::testing::PrintToString(*record) +
                            ::testing::PrintToString(record->credenciais) +
                            ::testing::PrintToString(record->responsavel_tecnico);
  // Shows that the capture worked; with an empty log the searches below would prove nothing about
  // logging.
  EXPECT_FALSE(captured.str().empty());
  for (const char* s : {"CERT-SECRET", "PASS-SECRET", "CSC-SECRET", "CSCH-SECRET", "CSRT-SECRET"})
    EXPECT_EQ(shown.find(s), std::string::npos) << shown;
  // The secret is still held and can be revealed on request, so its absence above is not due to
  // its having been dropped.
  EXPECT_EQ(record->responsavel_tecnico.csrt->revelar(), "CSRT-SECRET");
}

}  // namespace
}  // namespace korvana::fiscal_routes
