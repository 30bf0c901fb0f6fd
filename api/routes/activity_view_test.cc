// The activity block as the home page renders it: values that a front end
// chose (company ids) or SEFAZ sent (reasons) escaped everywhere, the two
// SVG charts well-formed XML whatever they hold.
#include "api/routes/activity_view.h"

#include <gtest/gtest.h>

#include "api/routes/identity_routes.h"
#include "core/activity/activity_log.h"
#include "core/config/config.h"
#include "port/env.h"
#include "api/fiscal_routes/fiscal_parts_testing.h"
#include "tests/testing.h"
#include "toolkit/xml.h"

namespace korvana::routes {
namespace {

using activity::Desfecho;

// Builds an entry with markup in its company id, state and message. The state opens with a quote
// and ">", which would end an HTML attribute if written raw. Setting sefaz_respondeu makes the
// duration count as an answer time.
activity::ActivityEntry hostile(Desfecho d, int ms) {
  activity::ActivityEntry e;
  e.fim = std::chrono::system_clock::now();
  e.company_id = "<img src=x onerror=alert(1)>";
  e.uf = "\"><script>alert(2)</script>";
  e.modelo = "65";
  e.desfecho = d;
  e.cstat = 100;
  e.mensagem = "Rejeição: <b>x</b> & \"y\"";
  e.duracao = std::chrono::milliseconds(ms);
  e.sefaz_respondeu = true;
  return e;
}

TEST(ActivityViewTest, HostileValuesAreEscapedAndTheChartsAreWellFormed) {
  testing::TempDir dir;
  StationSecurity sec(Env::Default(), dir / config::KEY_FILE);
  const std::unique_ptr<FiscalParts> fiscal = testing::open_fiscal_parts(Env::Default(), dir.path());
  // Rendered before anything is recorded, because the empty-log sentence can appear only while the
  // log has no entry.
  const std::string empty_page = render_home_page(sec, "1", *fiscal);
  EXPECT_NE(empty_page.find("Nenhuma operação fiscal desde que o agente iniciou."),
            std::string::npos);

  fiscal->activity_log().record(hostile(Desfecho::kAutorizado, 80));
  fiscal->activity_log().record(hostile(Desfecho::kRejeitado, 120));
  // The origins pointer is null, yet the token still reaches the diagnostics button: the two are
  // independent in render_home_page.
  const std::string page = render_home_page(sec, "1", *fiscal, HomeOrigins{nullptr, "segredo-da-pagina"});
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("<b>x</b>"), std::string::npos);
  // Finding the escaped form shows that the id was written as text; the absence checks above would
  // also pass if it had been left out.
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(page.find("data-token=\"segredo-da-pagina\""), std::string::npos);

  const auto chart = activity::montar_grafico(fiscal->activity_log().entries(),
                                              std::chrono::system_clock::now());
  // The third chart has no data at all, so the drawing without a single state must parse as XML
  // too.
  for (const std::string& svg : {hourly_chart_svg(chart), answer_time_svg(chart),
                                 answer_time_svg(activity::ActivityChart{})}) {
    EXPECT_NO_THROW(nfe::ParseXml(svg)) << svg;
    EXPECT_EQ(svg.find("<script"), std::string::npos);
  }
  // With answers of 80 and 120 ms the median is their mean, 100, and the 95th percentile is the
  // larger, 120.
  EXPECT_NE(answer_time_svg(chart).find("mediana 100 ms · p95 120 ms (2 respostas)"),
            std::string::npos);
  EXPECT_NE(answer_time_svg(activity::ActivityChart{}).find("Nenhuma resposta da SEFAZ"),
            std::string::npos);
  // Without a page token there is no diagnostics button.
  EXPECT_EQ(render_home_page(sec, "1", *fiscal).find("id=\"baixar-diagnostico\""), std::string::npos);
}

}  // namespace
}  // namespace korvana::routes
