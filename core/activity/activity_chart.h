// The numbers behind the home page's activity chart, from the entries of an
// ActivityLog: operations per hour over the last 24 hours, by outcome, and
// SEFAZ's answer time per state (median and 95th percentile) over the same
// hours.
//
// Hours are whole hours of the system clock (UTC hour boundaries, which are
// the local ones wherever the offset is a whole number of hours, as in every
// Brazilian time zone). The answer time of an operation is its whole
// duration as the route measured it, counted only for operations SEFAZ
// answered (ActivityEntry::sefaz_respondeu).
//
// Plain functions over values the caller owns; safe from any thread.
#ifndef KORVANA_CORE_ACTIVITY_ACTIVITY_CHART_H_
#define KORVANA_CORE_ACTIVITY_ACTIVITY_CHART_H_

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "core/activity/activity_log.h"

namespace korvana::activity {

inline constexpr int kHorasGrafico = 24;

struct HoraAtividade {
  std::chrono::system_clock::time_point inicio;  // the hour's first instant
  std::array<int, 4> por_desfecho{};             // indexed by Desfecho
  int total() const { return por_desfecho[0] + por_desfecho[1] + por_desfecho[2] + por_desfecho[3]; }
};

struct TempoSefaz {
  std::string uf;  // "?" for operations of a company without a state
  size_t amostras = 0;
  double mediana_ms = 0;
  double p95_ms = 0;
};

struct ActivityChart {
  // kHorasGrafico hours, oldest first; the last one holds `agora`.
  std::vector<HoraAtividade> horas;
  // One per state with at least one SEFAZ answer in those hours, by state.
  std::vector<TempoSefaz> estados;
};

// Entries outside the chart's hours (older, or later than `agora`'s hour)
// are left out.
ActivityChart montar_grafico(const std::vector<ActivityEntry>& entries,
                             std::chrono::system_clock::time_point agora);

// The median of `valores` (the mean of the two middle values for an even
// count) and the nearest-rank percentile `p` (0 < p <= 100: the smallest
// value with at least p% of the values at or below it); 0 for no values.
double mediana(std::vector<double> valores);
double percentil(std::vector<double> valores, double p);

}  // namespace korvana::activity

#endif  // KORVANA_CORE_ACTIVITY_ACTIVITY_CHART_H_
