/*
 * Fills the activity parts of a mustache page from the log's entries. The entries become table
 * rows, and the chart computed from them is drawn as two inline SVG strings: stacked bars per hour
 * and answer times per state. One table of outcomes supplies colours, labels and row classes, so
 * chart and rows agree. An empty log or an empty token sets its block to false, which lets the
 * template leave that section out.
 */
#include "api/routes/activity_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "port/clock.h"

namespace korvana::routes {

namespace {

using activity::Desfecho;
using Dados = kainjow::mustache::data;

// Colours and plural labels of the outcomes, in the stacking order.
// (Indexed by Desfecho; the page's legend and table use the same colours.)
struct Serie {
  Desfecho desfecho;
  const char* cor;
  const char* rotulo;
  const char* classe;
};
// The row order must match the numeric values of Desfecho, because the table rows index this array
// directly by outcome. The same order stacks the bars from the bottom up.
const Serie kSeries[] = {
    {Desfecho::kAutorizado, "#1b7a3d", "autorizadas", "autorizado"},
    {Desfecho::kContingencia, "#c27c0e", "em contingência", "contingencia"},
    {Desfecho::kRejeitado, "#b3261e", "rejeitadas", "rejeitado"},
    {Desfecho::kErro, "#6b6478", "com erro", "erro"},
};

// Text for an SVG text or title element (the template engine's escaping).
std::string escape(const std::string& text) { return kainjow::mustache::html_escape(text); }

// One decimal, with a trailing ".0" dropped: 12.34 gives "12.3" and 12.0 gives "12". Coordinates
// go through here too, so the numeric locale must use a decimal point.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

std::string texto_ms(double ms) {
  // From 10000 ms on the text switches to seconds with one decimal: 12345 rounds to 123 tenths,
  // "12.3 s"; 9999 stays "9999 ms".
  return ms >= 10000 ? num(std::round(ms / 100) / 10) + " s" : num(std::round(ms)) + " ms";
}

int hora_local(std::chrono::system_clock::time_point t) {
  return port::LocalTime(std::chrono::system_clock::to_time_t(t)).tm_hour;
}

// The smallest of 1, 2, 5, 10, 20, 50... at or above `v`.
int teto_escala(int v) {
  // For 30 the loop passes 1, 2, 5, 10 and 20 and returns 50. Anything at or below 1 gives 1, so
  // the result can be a divisor.
  int passo = 1;
  while (true) {
    for (int m : {1, 2, 5})
      if (m * passo >= v) return m * passo;
    passo *= 10;
  }
}

std::string nome_modelo(const std::string& m) {
  if (m == "55") return "NF-e";
  if (m == "65") return "NFC-e";
  // An unknown model code is shown as it came.
  return m;
}

}  // namespace

std::string hourly_chart_svg(const activity::ActivityChart& chart) {
  const int largura = 720, altura = 210, esq = 36, dir = 8, topo = 12, base = 28;
  const int n = static_cast<int>(chart.horas.size());
  // Starting at 1 keeps the scale above zero when no hour has operations.
  int maior = 1;
  for (const auto& h : chart.horas) maior = std::max(maior, h.total());
  const int teto = teto_escala(maior);
  // The plot is 210 - 12 - 28 = 170 units high; the bottom margin holds the hour labels.
  const double area = altura - topo - base;
  const double passo = n > 0 ? static_cast<double>(largura - esq - dir) / n : 0;
  // Bars take 72% of their slot and the rest is the gap between hours.
  const double barra = passo * 0.72;

  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"grafico-horas\" role=\"img\" "
                    "viewBox=\"0 0 " + std::to_string(largura) + " " + std::to_string(altura) +
                    "\" width=\"100%\" aria-label=\"Operações por hora nas últimas 24 horas, "
                    "por resultado\" font-family=\"sans-serif\" font-size=\"11\">";
  // Grid lines at 0, half and the top, with their values.
  for (int i = 0; i <= 2; ++i) {
    // SVG y grows downwards, so i = 0 is the baseline at 182 and i = 2 the top at 12.
    const double y = topo + area - area * i / 2.0;
    svg += "<line x1=\"" + std::to_string(esq) + "\" x2=\"" + std::to_string(largura - dir) +
           "\" y1=\"" + num(y) + "\" y2=\"" + num(y) + "\" stroke=\"#e3dcea\"/>";
    svg += "<text x=\"" + std::to_string(esq - 6) + "\" y=\"" + num(y + 4) +
           "\" text-anchor=\"end\" fill=\"#5d5868\">" + num(teto * i / 2.0) + "</text>";
  }
  for (int i = 0; i < n; ++i) {
    const auto& h = chart.horas[i];
    const double x = esq + passo * i + (passo - barra) / 2;
    const int hora = hora_local(h.inicio);
    // Each stack starts on the baseline and y climbs with every segment drawn.
    double y = topo + area;
    std::string titulo = std::to_string(hora) + "h: " + std::to_string(h.total()) + " operações";
    // The tooltip is completed before any bar because the title element is written ahead of the
    // rectangles. Outcomes with no operations are left out of both.
    for (const Serie& s : kSeries) {
      const int q = h.por_desfecho[static_cast<size_t>(s.desfecho)];
      if (q == 0) continue;
      titulo += ", " + std::to_string(q) + " " + s.rotulo;
    }
    svg += "<g class=\"hora\" data-total=\"" + std::to_string(h.total()) + "\"><title>" +
           escape(titulo) + "</title>";
    for (const Serie& s : kSeries) {
      const int q = h.por_desfecho[static_cast<size_t>(s.desfecho)];
      if (q == 0) continue;
      // With a scale top of 10, three operations take 170 * 3 / 10 = 51 units.
      const double alto = area * q / teto;
      // Move up first: a rect's y is its upper edge.
      y -= alto;
      svg += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(barra) +
             "\" height=\"" + num(alto) + "\" fill=\"" + s.cor + "\"/>";
    }
    svg += "</g>";
    // Every third hour is labelled, and the last one too, to keep the axis readable.
    if (i % 3 == 0 || i == n - 1) {
      svg += "<text x=\"" + num(x + barra / 2) + "\" y=\"" + std::to_string(altura - 10) +
             "\" text-anchor=\"middle\" fill=\"#5d5868\">" + std::to_string(hora) + "h</text>";
    }
  }
  svg += "</svg>";
  return svg;
}

std::string answer_time_svg(const activity::ActivityChart& chart) {
  const int largura = 720, linha = 34, topo = 8, esq = 44, texto = 310;
  // At least one row of height is kept, giving the message for an empty chart room to show.
  const int altura = topo * 2 + linha * static_cast<int>(std::max<size_t>(chart.estados.size(), 1));
  // The floor of 1 ms avoids dividing by zero when there are no states or all times are zero.
  double maior = 1;
  for (const auto& e : chart.estados) maior = std::max(maior, e.p95_ms);
  // The slowest p95 fills 720 - 44 - 310 = 366 units; the 310 on the right are reserved for the
  // text after the bar.
  const double escala = (largura - esq - texto) / maior;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"grafico-tempos\" role=\"img\" "
                    "viewBox=\"0 0 " + std::to_string(largura) + " " + std::to_string(altura) +
                    "\" width=\"100%\" aria-label=\"Tempo de resposta da SEFAZ por estado: "
                    "mediana e percentil 95\" font-family=\"sans-serif\" font-size=\"12\">";
  if (chart.estados.empty()) {
    svg += "<text x=\"0\" y=\"24\" fill=\"#5d5868\">Nenhuma resposta da SEFAZ nas últimas 24 "
           "horas.</text>";
  }
  int i = 0;
  for (const auto& e : chart.estados) {
    const double y = topo + linha * i++;
    const std::string uf = escape(e.uf);
    const std::string rotulo = "mediana " + texto_ms(e.mediana_ms) + " · p95 " + texto_ms(e.p95_ms) + " (" +
                               std::to_string(e.amostras) +
                               (e.amostras == 1 ? " resposta)" : " respostas)");
    svg += "<g class=\"estado\" data-uf=\"" + uf + "\"><title>SEFAZ " + uf + ": " +
           escape(rotulo) + "</title>";
    svg += "<text x=\"0\" y=\"" + num(y + 17) + "\" font-weight=\"600\" fill=\"#1f1d24\">" + uf +
           "</text>";
    // Even a time near zero gets a bar one unit wide, so it stays visible.
    svg += "<rect x=\"" + std::to_string(esq) + "\" y=\"" + num(y + 4) + "\" width=\"" +
           num(std::max(1.0, e.p95_ms * escala)) + "\" height=\"18\" rx=\"3\" fill=\"#d9c8ee\"/>";
    // Drawn after the p95 bar at the same origin, so the median lies on top and the lighter p95
    // shows beyond its end. Swapping the two would hide the median.
    svg += "<rect x=\"" + std::to_string(esq) + "\" y=\"" + num(y + 4) + "\" width=\"" +
           num(std::max(1.0, e.mediana_ms * escala)) + "\" height=\"18\" rx=\"3\" fill=\"#4b0082\"/>";
    svg += "<text x=\"" + num(esq + e.p95_ms * escala + 8) + "\" y=\"" + num(y + 17) +
           "\" fill=\"#5d5868\">" + escape(rotulo) + "</text></g>";
  }
  svg += "</svg>";
  return svg;
}

void set_recent_activity(Dados& page, const std::vector<activity::ActivityEntry>& entries,
                         std::chrono::system_clock::time_point agora) {
  if (entries.empty()) {
    // False makes the section falsy, so the template can render its inverted section instead.
    page.set("atividade", Dados(false));
    return;
  }
  const activity::ActivityChart chart = activity::montar_grafico(entries, agora);
  kainjow::mustache::list linhas;
  // Walks the entries backwards, so the last one in the vector becomes the first row.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const activity::ActivityEntry& e = *it;
    const std::tm tm = port::LocalTime(std::chrono::system_clock::to_time_t(e.fim));
    char quando[32];
    std::strftime(quando, sizeof quando, "%d/%m %H:%M:%S", &tm);
    Dados linha;
    linha.set("quando", std::string(quando));
    linha.set("empresa", e.company_id);
    if (e.uf.empty()) {
      // False instead of an empty string lets the template test for an entry without a state.
      linha.set("uf", Dados(false));
    } else {
      linha.set("uf", e.uf);
    }
    linha.set("modelo", nome_modelo(e.modelo));
    linha.set("operacao", std::string(activity::nome_operacao(e.operacao)));
    linha.set("chave", e.chave);
    linha.set("resultado", std::string(activity::nome_desfecho(e.desfecho)));
    // Direct index by outcome; a new Desfecho value needs its row in kSeries or this reads past
    // the array.
    linha.set("classe", std::string(kSeries[static_cast<size_t>(e.desfecho)].classe));
    // Zero means no status code was recorded and shows as a dash.
    linha.set("cstat", e.cstat == 0 ? std::string("–") : std::to_string(e.cstat));
    linha.set("mensagem", e.mensagem);
    linha.set("duracao", texto_ms(static_cast<double>(e.duracao.count())));
    linhas.push_back(linha);
  }
  Dados bloco;
  bloco.set("linhas", linhas);
  // Counts every entry passed in, the same number as the table rows.
  bloco.set("total", std::to_string(entries.size()));
  bloco.set("grafico_horas", hourly_chart_svg(chart));
  bloco.set("grafico_tempos", answer_time_svg(chart));
  page.set("atividade", bloco);
}

void set_activity_blocks(Dados& page, const activity::ActivityLog& log, const std::string& token) {
  // The entries and the current time are taken once here, so rows and both charts describe the
  // same moment.
  set_recent_activity(page, log.entries(), std::chrono::system_clock::now());
  if (token.empty()) {
    // The token reaches the template only when it is not empty.
    page.set("diagnostico", Dados(false));
  } else {
    Dados d;
    d.set("token", token);
    page.set("diagnostico", d);
  }
}

}  // namespace korvana::routes
