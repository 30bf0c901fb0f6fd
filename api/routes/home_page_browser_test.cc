// The home page as a browser shows it: headless Chromium renders "GET /" from
// a real server, takes a screenshot and dumps the DOM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "api/fiscal_routes/diagnostics.h"
#include "api/fiscal_routes/fiscal_parts_testing.h"
#include "api/fiscal_routes/fiscal_routes.h"
#include "core/store/pending_store.h"
#include "api/routes/identity_routes.h"
#include "api/routes/routes.h"
#include "core/activity/activity_log.h"
#include "core/config/config.h"
#include "core/store/outbox.h"
#include "core/nfe/service/validade_certificado.h"
#include "port/env.h"
#include "tests/browser/devtools_browser.h"
#include "tests/served_app.h"
#include "tests/test_company.h"
#include "tests/testing.h"
#include "toolkit/data_hora.h"

namespace korvana::routes {
namespace {

// What the two Chromium runs leave behind: the DOM as text, and the path of the PNG, not its
// bytes.
struct Rendered {
  std::string dom;
  std::string screenshot;
};

// Renders http://127.0.0.1:{port}/ twice (DOM, then a screenshot saved as
// `png` in the build directory, `height` pixels tall) in a fresh browser profile.
Rendered render_in_chromium(int port, const std::string& png, int height = 1000) {
  const std::vector<std::string> extra = {"--hide-scrollbars",
                                          "--window-size=1280," + std::to_string(height)};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Rendered out;
  {
    // Each run has its own profile directory, removed at the end of its block, so the second run
    // starts without state from the first.
    testing::TempDir profile;
    auto argv = testing::ChromiumCommand(profile.path());
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("--dump-dom");
    argv.push_back(url);
    auto r = testing::RunCommand(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With --dump-dom Chromium prints the document to standard output after the page has loaded,
    // so the tests search the resulting DOM and not the HTML as sent.
    out.dom = r.out;
  }
  {
    testing::TempDir profile;
    out.screenshot = testing::BinaryPath(png);
    // A picture left by an earlier run is deleted first; otherwise the tests' exists() checks
    // could pass on an old file.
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

// Runs the home page on a real local port over its own station and fiscal parts. The routes are
// registered before the app is served, and their handlers keep references to parts_ and fiscal_,
// so both have to outlive the serving.
class HomePageServer {
 public:
  // With `diagnostics`, also the route of the page's "Baixar diagnóstico".
  // The station's and the fiscal parts keep their files in `dir`.
  explicit HomePageServer(const std::string& dir, bool diagnostics = false)
      : parts_({Env::Default(), dir, {}}),
        fiscal_(testing::open_fiscal_parts(Env::Default(), dir)) {
    register_identity_routes(app_, parts_, *fiscal_);
    if (diagnostics) fiscal_routes::register_diagnostics_routes(app_, *fiscal_);
    served_ = std::make_unique<testing::ServedApp>(app_);
    port_ = served_->port();
  }
  // Ends the serving before the other members go, since a request still running would use the app
  // and the parts behind it.
  ~HomePageServer() { served_.reset(); }
  int port() const { return port_; }
  StationSecurity& sec() { return parts_.get_security_mgr(); }
  FiscalParts& fiscal() { return *fiscal_; }

 private:
  // Declaration order matters: parts_ and fiscal_ come before app_, so they are built first and
  // destroyed after the app whose handlers refer to them.
  StationParts parts_;
  std::unique_ptr<FiscalParts> fiscal_;
  http::App app_;
  int port_ = 0;
  std::unique_ptr<testing::ServedApp> served_;
};

TEST(HomePageBrowserTest, ShowsFingerprintAndPublicKey) {
  testing::TempDir dir;
  HomePageServer server(dir.path());
  StationSecurity& sec = server.sec();
  const Rendered page = render_in_chromium(server.port(), "home_page.png");

  // Dereferenced without a check, so this test relies on a new directory leading to a usable key.
  const std::string& pem = *sec.public_key_pem();
  const std::string first_line = pem.substr(0, pem.find('\n'));
  const size_t body_start = first_line.size() + 1;
  // Takes the text between the first and second line breaks, the first line of base64 under the
  // PEM header. Looking for the two lines separately keeps the check independent of how the page
  // breaks lines.
  const std::string first_body_line =
      pem.substr(body_start, pem.find('\n', body_start) - body_start);
  EXPECT_NE(page.dom.find(sec.machine_fingerprint()), std::string::npos);
  EXPECT_NE(page.dom.find(first_line), std::string::npos);
  EXPECT_NE(page.dom.find(first_body_line), std::string::npos);
  EXPECT_NE(page.dom.find("Arquivo local"), std::string::npos) << "source shown in words";
  EXPECT_NE(page.dom.find("Copiar"), std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(page.screenshot));
  // The size limit asks for more than an existing file: a nearly empty picture would compress to
  // very little.
  EXPECT_GT(std::filesystem::file_size(page.screenshot), 10000u);
}

TEST(HomePageBrowserTest, ExplainsAnUnreadableKeyFile) {
  testing::TempDir dir;
  // The bad key file has to be in place before the server is built, so that the station finds it
  // instead of an empty directory.
  testing::WriteFile(dir / config::KEY_FILE, "garbage");
  HomePageServer server(dir.path());
  StationSecurity& sec = server.sec();
  const Rendered page = render_in_chromium(server.port(), "home_page_no_key.png");
  EXPECT_NE(page.dom.find("Nenhuma chave disponível"), std::string::npos);
  EXPECT_NE(page.dom.find("Desconhecida"), std::string::npos);
  // The fingerprint is expected even here, as it does not depend on a readable key.
  EXPECT_NE(page.dom.find(sec.machine_fingerprint()), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(page.screenshot));
}

// A day of a station's work in `log`: every hour some authorized sales, now
// and then a rejection, a contingency, an error and an event, in two states.
std::string seed_a_day_of_activity(activity::ActivityLog& log) {
  using namespace std::chrono;
  using activity::Desfecho;
  using activity::Operacao;
  const auto agora = system_clock::now();
  std::string last_key;
  int n = 0;
  // Counts down from 23 hours ago to the present, so entries enter the log oldest first.
  for (int hora = 23; hora >= 0; --hora) {
    // Gives 2 to 6 sales an hour; for example hour 23 gives 2 + 161 % 5 = 3. Over the 24 hours
    // this adds up to 95, the number the page test expects in "Últimas 95 operações", so changing
    // the formula changes that text.
    const int vendas = 2 + (hora * 7) % 5;
    for (int i = 0; i < vendas; ++i) {
      activity::ActivityEntry e;
      // The last sale of an hour falls on the hour mark and the others 5 minutes apart before it.
      // With at most 6 sales the first is 25 minutes early, so hours do not overlap, and the
      // oldest entry is 23 h 10 min old, within the chart's 24 hours.
      e.fim = agora - hours(hora) - minutes(5 * (vendas - 1 - i));  // in time order
      e.company_id = i % 3 == 0 ? "loja-sp" : "loja-pr";
      e.uf = i % 3 == 0 ? "SP" : "PR";
      e.modelo = i % 4 == 0 ? "55" : "65";
      // Builds a 44-digit key: 2 for the state (35 for SP, 41 for PR), 28 fixed, 4 from the
      // counter and 10 fixed. The counter runs from 1000 to 1094, so it keeps its width and no key
      // repeats.
      e.chave = (e.uf == "SP" ? "35" : "41") + std::string("2612111111110001916500100000") +
                std::to_string(1000 + n++) + "1000000019";
      e.desfecho = Desfecho::kAutorizado;
      e.cstat = 100;
      e.mensagem = "Autorizado o uso da NF-e";
      // The states get clearly different times: SP has 300 or 420 ms, as its sales are i = 0 and
      // 3, while PR stays between 120 and 240 ms.
      e.duracao = milliseconds(e.uf == "SP" ? 300 + 40 * i : 120 + 15 * (n % 9));
      e.sefaz_respondeu = true;
      // Hits hours 1, 7, 13 and 19. Each hour has at least two sales, so i == 1 always exists.
      // SEFAZ did answer here, so sefaz_respondeu stays true.
      if (hora % 6 == 1 && i == 1) {
        e.desfecho = Desfecho::kRejeitado, e.cstat = 539, e.mensagem = "Rejeição: Duplicidade";
      } else if (hora % 8 == 3 && i == 0) {
        // Hours 3, 11 and 19. SEFAZ gave no answer, so the flag is cleared and the 10 seconds are
        // not offered as an answer time.
        e.desfecho = Desfecho::kContingencia, e.cstat = 0, e.sefaz_respondeu = false;
        e.mensagem = "Emitido em contingência offline devido a falha de rede";
        e.duracao = milliseconds(10000);
      } else if (hora % 7 == 2 && i == 2) {
        // Hours 2, 9, 16 and 23, which have 6, 5, 4 and 3 sales, so a third one exists each time.
        // The entry has no key, as nothing was issued.
        e.desfecho = Desfecho::kErro, e.cstat = 0, e.sefaz_respondeu = false, e.chave = "";
        e.mensagem = "Empresa não carregada na memória.";
      } else if (hora == 0 && i == 0) {
        // Turns the first entry of the current hour into a correction letter, which is what puts
        // "carta de correção" on the page.
        e.operacao = Operacao::kCartaCorrecao, e.cstat = 135;
        e.mensagem = "Evento registrado e vinculado a NF-e";
      }
      // Skips entries without a key, so the caller receives the newest key that the page can show.
      if (!e.chave.empty()) last_key = e.chave;
      log.record(e);
    }
  }
  return last_key;
}

// What a support technician finds on a station's home page after a day of
// work: two companies (one ten days from its certificate's end), two
// contingency documents waiting (one past the 24-hour deadline), and the day's
// activity with its two charts.
TEST(HomePageBrowserTest, ShowsCompaniesWaitingContingenciesAndADayOfActivity) {
  testing::TempDir dir;  // no station_config.json: the default deadlines
  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::hours(24);
  HomePageServer server(dir.path());
  store::Outbox& outbox = server.fiscal().outbox();
  service::QuadroCertificados& quadro = server.fiscal().quadro_certificados();
  // The first certificate ends five minutes short of ten days from now, and the page must still
  // say "faltam 10 dias". The second has 200 days left and must be shown as "valid".
  quadro.registrar(
      "loja-a", registros::ler_empresa({{"name", testing::kCompanyName}, {"cnpj", testing::kCnpj}}),
      service::ValidadeCertificado{testing::kCnpj, now - 300 * day, now + 10 * day - std::chrono::minutes(5)},
      "");
  quadro.registrar(
      "loja-b",
      registros::ler_empresa({{"name", testing::CompanyName("B")}, {"cnpj", testing::kSecondCnpj}}),
      service::ValidadeCertificado{testing::kSecondCnpj, now - 10 * day, now + 200 * day}, "");
  const std::string keys[] = {testing::ChaveDaEmpresa("412612", "650010000010129323971299"),
                              testing::ChaveDaEmpresa("412612", "650010000010139323971280")};
  for (int i = 0; i < 2; ++i) {
    store::EntradaOutbox e;
    e.transacao_id = "venda-" + std::to_string(i);
    e.company_id = i == 0 ? "loja-a" : "loja-b";
    e.chave = keys[i];
    // One document is 30 hours old and the other 2, on either side of the 24-hour limit. The
    // instant is cut to whole seconds before it is written in ISO form.
    e.criado_em = nfe::EmFuso(std::chrono::time_point_cast<std::chrono::seconds>(
                                  now - std::chrono::hours(i == 0 ? 30 : 2)))
                      .Iso();
    ASSERT_TRUE(outbox.put_contingency(e).ok());
  }

  const std::string newest_key = seed_a_day_of_activity(server.fiscal().activity_log());
  const Rendered page = render_in_chromium(server.port(), "home_page_station.png", 3000);
  // The ages come from texto_idade with one decimal, so "30.0 h" and "2.0 h" hold only while the
  // page is rendered within about three minutes of `now`.
  for (const std::string& text :
       {std::string("Empresas"), std::string(testing::kCompanyName), std::string("11.111.111/0001-91"),
        std::string("EMPRESA TESTE B LTDA"), std::string("22.222.222/0001-91"),
        std::string("faltam 10 dias"), service::data_brasil(now + 10 * day - std::chrono::minutes(5)),
        std::string("Contingências aguardando transmissão"), keys[0], keys[1], std::string("30.0 h"),
        std::string("2.0 h"), std::string("há mais de 24 h")})
    EXPECT_NE(page.dom.find(text), std::string::npos) << text;
  EXPECT_NE(page.dom.find("data-empresa=\"loja-a\" data-situacao=\"expiring\""), std::string::npos);
  EXPECT_NE(page.dom.find("data-empresa=\"loja-b\" data-situacao=\"valid\""), std::string::npos);
  for (const char* text : {"Atividade recente", "Operações por hora (últimas 24 horas)",
                           "Tempo de resposta da SEFAZ por estado", "Últimas 95 operações",
                           "carta de correção", "contingência", "rejeitado", "erro",
                           "Empresa não carregada na memória.", "NFC-e", "NF-e", "loja-sp · SP",
                           "Baixar diagnóstico", "Diagnóstico para o suporte"}) {
    EXPECT_NE(page.dom.find(text), std::string::npos) << text;
  }
  EXPECT_NE(page.dom.find("<code>" + newest_key + "</code>"), std::string::npos);
  // Both charts are inline SVG drawn by the agent: 24 hours of stacked bars,
  // one row per state with its median and 95th percentile.
  const size_t hours_at = page.dom.find("<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"grafico-horas\"");
  // Stops the test here, because substr would throw if given npos as its start.
  ASSERT_NE(hours_at, std::string::npos);
  // Cuts the chart out up to its closing tag, so that the group count and the colours below cannot
  // be met by other parts of the page.
  const std::string hours_svg = page.dom.substr(hours_at, page.dom.find("</svg>", hours_at) - hours_at);
  size_t groups = 0;
  for (size_t p = hours_svg.find("<g class=\"hora\""); p != std::string::npos;
       p = hours_svg.find("<g class=\"hora\"", p + 1))
    ++groups;
  EXPECT_EQ(groups, 24u);
  EXPECT_NE(hours_svg.find("fill=\"#c27c0e\""), std::string::npos) << "contingency segment";
  EXPECT_NE(hours_svg.find("fill=\"#b3261e\""), std::string::npos) << "rejection segment";
  // Serves as the starting point of the searches below, so a state named earlier on the page does
  // not satisfy them.
  const size_t times_at = page.dom.find("id=\"grafico-tempos\"");
  ASSERT_NE(times_at, std::string::npos);
  EXPECT_NE(page.dom.find("data-uf=\"PR\"", times_at), std::string::npos);
  EXPECT_NE(page.dom.find("data-uf=\"SP\"", times_at), std::string::npos);
  EXPECT_NE(page.dom.find("mediana ", times_at), std::string::npos);
  EXPECT_NE(page.dom.find("p95 ", times_at), std::string::npos);
  EXPECT_EQ(page.dom.find("<script src"), std::string::npos) << "nothing loaded from outside";
  ASSERT_TRUE(std::filesystem::exists(page.screenshot));
  EXPECT_GT(std::filesystem::file_size(page.screenshot), 10000u);
}

// The button as the station's person uses it: a real click in Chromium, the
// page's own request (its origin and token) and the archive it receives.
TEST(HomePageBrowserTest, DiagnosticsButtonDownloadsTheArchive) {
  testing::TempDir dir;
  HomePageServer server(dir.path(), /*diagnostics=*/true);

  // Declared after the server, so the browser is closed first and does not outlive the page it has
  // open. Its error output goes to a file, quoted if the tab fails to open.
  testing::DevToolsBrowser browser(dir / "profile", dir / "chromium.err");
  ASSERT_TRUE(browser.started());
  const std::string tab = browser.Open("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(tab.empty()) << testing::ReadFile(dir / "chromium.err").substr(0, 3000);
  // Wraps URL.createObjectURL to keep the blob the page creates, then clicks the button and waits
  // for data-baixado, up to 400 times 50 ms, or 20 seconds. The outcome returns as JSON text,
  // hence the second parse below. Without a blob, size, magic and type are absent.
  const Json got = browser.Evaluate(tab, R"((async () => {
    let blob = null;
    const original = URL.createObjectURL;
    URL.createObjectURL = (b) => { blob = b; return original.call(URL, b); };
    const button = document.getElementById('baixar-diagnostico');
    button.click();
    for (let i = 0; i < 400 && !button.getAttribute('data-baixado'); i++)
      await new Promise(r => setTimeout(r, 50));
    const out = {name: button.getAttribute('data-baixado'),
                 error: document.getElementById('erro-diagnostico').textContent};
    if (blob) {
      const bytes = new Uint8Array(await blob.arrayBuffer());
      out.size = bytes.length;
      out.magic = String.fromCharCode(bytes[0], bytes[1]);
      out.type = blob.type;
    }
    return JSON.stringify(out);
  })())", 60);
  ASSERT_TRUE(got.is_string()) << got;
  const Json r = Json::parse(got.get<std::string>());
  // Checked before the name, so a failed download is reported with the page's own message.
  EXPECT_EQ(r["error"], "") << r;
  ASSERT_TRUE(r["name"].is_string()) << r;
  EXPECT_EQ(r["name"].get<std::string>().rfind("korvana-diagnostico-", 0), 0u) << r;
  // A ZIP archive begins with the letters "PK", so this looks at the content and not just at the
  // declared type.
  EXPECT_EQ(r["magic"], "PK") << r;
  EXPECT_EQ(r["type"], "application/zip") << r;
  EXPECT_GT(r["size"].get<int>(), 1000) << r;
}

}  // namespace
}  // namespace korvana::routes
