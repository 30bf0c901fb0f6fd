/*
 * Turns activity entries into hourly counts per outcome and response-time figures per state. Both
 * statistics take their values by copy, because they sort them.
 */
#include "core/activity/activity_chart.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace korvana::activity {

double mediana(std::vector<double> valores) {
  if (valores.empty()) return 0;
  std::sort(valores.begin(), valores.end());
  const size_t n = valores.size();
  // An even count averages the middle pair: 1, 2, 3, 4 gives 2.5.
  return n % 2 == 1 ? valores[n / 2] : (valores[n / 2 - 1] + valores[n / 2]) / 2;
}

double percentil(std::vector<double> valores, double p) {
  if (valores.empty()) return 0;
  std::sort(valores.begin(), valores.end());
  // Nearest rank, counted from 1: ten values at p = 95 give 9.5, rounded up to 10, the largest.
  // The clamps below keep the index valid for extreme p.
  const double posicao = std::ceil(p / 100.0 * static_cast<double>(valores.size()));
  const size_t rank = static_cast<size_t>(std::max(1.0, posicao));
  return valores[std::min(rank, valores.size()) - 1];
}

ActivityChart montar_grafico(const std::vector<ActivityEntry>& entries,
                             std::chrono::system_clock::time_point agora) {
  using std::chrono::hours;
  const auto hora_atual = std::chrono::floor<hours>(agora);
  // The current, unfinished hour is the last slot, hence the minus one.
  const auto primeira = hora_atual - hours(kHorasGrafico - 1);
  ActivityChart out;
  out.horas.resize(kHorasGrafico);
  for (int i = 0; i < kHorasGrafico; ++i) out.horas[i].inicio = primeira + hours(i);

  std::map<std::string, std::vector<double>> tempos;
  for (const ActivityEntry& e : entries) {
    const auto hora = std::chrono::floor<hours>(e.fim);
    // Dropping older and future entries keeps the index below inside `horas`.
    if (hora < primeira || hora > hora_atual) continue;
    const auto indice = (hora - primeira) / hours(1);
    out.horas[static_cast<size_t>(indice)].por_desfecho[static_cast<size_t>(e.desfecho)]++;
    if (e.sefaz_respondeu)
      tempos[e.uf.empty() ? "?" : e.uf].push_back(static_cast<double>(e.duracao.count()));
  }
  for (auto& [uf, valores] : tempos) {
    TempoSefaz t;
    t.uf = uf;
    t.amostras = valores.size();
    t.mediana_ms = mediana(valores);
    // Moves the samples away, so the count and median must be taken first.
    t.p95_ms = percentil(std::move(valores), 95);
    out.estados.push_back(std::move(t));
  }
  return out;
}

}  // namespace korvana::activity
