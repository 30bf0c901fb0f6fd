// The home page as a browser shows it: headless Chromium renders "GET /" from
// a real server, takes a screenshot and dumps the DOM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "api/routes/identity_routes.h"
#include "core/config/config.h"
#include "core/nfe/service/outbox.h"
#include "core/nfe/service/validade_certificado.h"
#include "port/env.h"
#include "tests/served_app.h"
#include "tests/test_company.h"
#include "tests/testing.h"
#include "toolkit/data_hora.h"

namespace korvana::routes {
namespace {

struct Rendered {
  std::string dom;
  std::string screenshot;
};

// Renders http://127.0.0.1:{port}/ twice (DOM, then a screenshot saved as
// `png` in the build directory) in a fresh browser profile.
Rendered RenderInChromium(int port, const std::string& png, int height = 1000) {
  const std::vector<std::string> extra = {"--hide-scrollbars",
                                          "--window-size=1280," + std::to_string(height)};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Rendered out;
  {
    testing::TempDir profile;
    auto argv = testing::ChromiumCommand(profile.path());
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("--dump-dom");
    argv.push_back(url);
    auto r = testing::RunCommand(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    out.dom = r.out;
  }
  {
    testing::TempDir profile;
    out.screenshot = testing::BinaryPath(png);
    std::filesystem::remove(out.screenshot);
    auto argv = testing::ChromiumCommand(profile.path());
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("--screenshot=" + out.screenshot);
    argv.push_back(url);
    auto r = testing::RunCommand(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  return out;
}

class HomePageServer {
 public:
  explicit HomePageServer(StationSecurity& sec) {
    register_identity_routes(app_, [&sec]() -> StationSecurity& { return sec; });
    served_ = std::make_unique<testing::ServedApp>(app_);
    port_ = served_->port();
  }
  ~HomePageServer() { served_.reset(); }
  int port() const { return port_; }

 private:
  http::App app_;
  int port_ = 0;
  std::unique_ptr<testing::ServedApp> served_;
};

TEST(HomePageBrowserTest, ShowsFingerprintAndPublicKey) {
  testing::TempDir dir;
  StationSecurity sec(Env::Default(), dir / config::KEY_FILE);
  HomePageServer server(sec);
  const Rendered page = RenderInChromium(server.port(), "home_page.png");

  const std::string& pem = *sec.public_key_pem();
  const std::string first_line = pem.substr(0, pem.find('\n'));
  const size_t body_start = first_line.size() + 1;
  const std::string first_body_line =
      pem.substr(body_start, pem.find('\n', body_start) - body_start);
  EXPECT_NE(page.dom.find(sec.machine_fingerprint()), std::string::npos);
  EXPECT_NE(page.dom.find(first_line), std::string::npos);
  EXPECT_NE(page.dom.find(first_body_line), std::string::npos);
  EXPECT_NE(page.dom.find("Arquivo local"), std::string::npos) << "source shown in words";
  EXPECT_NE(page.dom.find("Copiar"), std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(page.screenshot));
  EXPECT_GT(std::filesystem::file_size(page.screenshot), 10000u);
}

TEST(HomePageBrowserTest, ExplainsAnUnreadableKeyFile) {
  testing::TempDir dir;
  testing::WriteFile(dir / config::KEY_FILE, "garbage");
  StationSecurity sec(Env::Default(), dir / config::KEY_FILE);
  HomePageServer server(sec);
  const Rendered page = RenderInChromium(server.port(), "home_page_no_key.png");
  EXPECT_NE(page.dom.find("Nenhuma chave disponível"), std::string::npos);
  EXPECT_NE(page.dom.find("Desconhecida"), std::string::npos);
  EXPECT_NE(page.dom.find(sec.machine_fingerprint()), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(page.screenshot));
}

// The fiscal blocks: two companies (one ten days from its certificate's end)
// and two contingency documents waiting (one past the 24-hour deadline).
TEST(HomePageBrowserTest, ShowsTheCompaniesCertificatesAndTheWaitingContingencyDocuments) {
  testing::TempDir dir;
  testing::ScopedChdir in_station(dir.path());  // the outbox lives below the working directory
  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::hours(24);
  service::quadro_certificados().registrar(
      "loja-a", Json{{"name", testing::kCompanyName}, {"cnpj", testing::kCnpj}},
      service::ValidadeCertificado{testing::kCnpj, now - 300 * day, now + 10 * day - std::chrono::minutes(5)},
      "");
  service::quadro_certificados().registrar(
      "loja-b", Json{{"name", testing::CompanyName("B")}, {"cnpj", testing::kSecondCnpj}},
      service::ValidadeCertificado{testing::kSecondCnpj, now - 10 * day, now + 200 * day}, "");
  const std::string keys[] = {testing::ChaveDaEmpresa("412612", "650010000010129323971299"),
                              testing::ChaveDaEmpresa("412612", "650010000010139323971280")};
  for (int i = 0; i < 2; ++i) {
    service::EntradaOutbox e;
    e.transacao_id = "venda-" + std::to_string(i);
    e.company_id = i == 0 ? "loja-a" : "loja-b";
    e.chave = keys[i];
    e.criado_em = nfe::EmFuso(std::chrono::time_point_cast<std::chrono::seconds>(
                                  now - std::chrono::hours(i == 0 ? 30 : 2)))
                      .Iso();
    ASSERT_TRUE(service::outbox().guardar_contingencia(e).ok());
  }

  StationSecurity sec(Env::Default(), dir / config::KEY_FILE);
  HomePageServer server(sec);
  const Rendered page = RenderInChromium(server.port(), "home_page_fiscal.png", 1400);
  for (const std::string& text :
       {std::string("Empresas"), std::string(testing::kCompanyName), std::string("11.111.111/0001-91"),
        std::string("EMPRESA TESTE B LTDA"), std::string("22.222.222/0001-91"),
        std::string("faltam 10 dias"), service::data_brasil(now + 10 * day - std::chrono::minutes(5)),
        std::string("Contingências aguardando transmissão"), keys[0], keys[1], std::string("30.0 h"),
        std::string("2.0 h"), std::string("há mais de 24 h")})
    EXPECT_NE(page.dom.find(text), std::string::npos) << text;
  EXPECT_NE(page.dom.find("data-empresa=\"loja-a\" data-situacao=\"expiring\""), std::string::npos);
  EXPECT_NE(page.dom.find("data-empresa=\"loja-b\" data-situacao=\"valid\""), std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(page.screenshot));
  EXPECT_GT(std::filesystem::file_size(page.screenshot), 10000u);
}

}  // namespace
}  // namespace korvana::routes
