/*
 * Checks montar_grafico, mediana and percentil against hand-worked numbers. The chart tests build
 * ActivityEntry values with At, placed relative to the fixed kAgora, so the machine's clock plays
 * no part in the results. One looks at which hour and outcome an entry is counted under, the other
 * at which entries feed the answer times per state. The last test calls the two statistics
 * directly with small and edge-case inputs.
 */
#include "core/activity/activity_chart.h"

#include <gtest/gtest.h>

namespace korvana::activity {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using Clock = std::chrono::system_clock;

// 2026-12-21 13:40:00 UTC.
const Clock::time_point kAgora = Clock::from_time_t(1797860400);

// The defaults describe an operation SEFAZ did not answer, so a test that only counts outcomes
// gets no row in estados. Fields not set here keep the defaults of ActivityEntry.
ActivityEntry At(Clock::time_point fim, Desfecho d, const std::string& uf = "PR",
                 int ms = 0, bool answered = false) {
  ActivityEntry e;
  e.fim = fim;
  e.desfecho = d;
  e.uf = uf;
  e.duracao = milliseconds(ms);
  e.sefaz_respondeu = answered;
  return e;
}

TEST(ActivityChartTest, CountsEachHourByOutcome) {
  // With kAgora at 13:40 the 24 hours run from 14:00 of the day before (index 0) to 13:00 (index
  // 23). An entry at 10:40 falls in index 20.
  const auto hora_atual = std::chrono::floor<hours>(kAgora);  // 13:00
  std::vector<ActivityEntry> entries = {
      At(kAgora, Desfecho::kAutorizado),                           // this hour
      At(hora_atual, Desfecho::kAutorizado),                       // its first instant
      At(hora_atual - milliseconds(1), Desfecho::kRejeitado),      // the hour before
      At(kAgora - hours(3), Desfecho::kContingencia),
      At(kAgora - hours(3) + minutes(5), Desfecho::kContingencia),
      At(kAgora - hours(3), Desfecho::kErro),
      At(hora_atual - hours(23), Desfecho::kErro),                 // the oldest hour shown
      At(hora_atual - hours(23) - milliseconds(1), Desfecho::kAutorizado),  // too old
      At(hora_atual + hours(1), Desfecho::kAutorizado),            // a clock that went back
  };
  const ActivityChart chart = montar_grafico(entries, kAgora);
  ASSERT_EQ(chart.horas.size(), 24u);
  EXPECT_EQ(chart.horas.back().inicio, hora_atual);
  EXPECT_EQ(chart.horas.front().inicio, hora_atual - hours(23));
  // Relies on the order of the Desfecho enumerators, from kAutorizado at 0 to kErro at 3, which is
  // how por_desfecho is indexed.
  auto count = [&](int index, Desfecho d) {
    return chart.horas[index].por_desfecho[static_cast<size_t>(d)];
  };
  EXPECT_EQ(count(23, Desfecho::kAutorizado), 2);
  EXPECT_EQ(count(22, Desfecho::kRejeitado), 1);
  EXPECT_EQ(count(20, Desfecho::kContingencia), 2);
  EXPECT_EQ(count(20, Desfecho::kErro), 1);
  EXPECT_EQ(chart.horas[20].total(), 3);
  EXPECT_EQ(count(0, Desfecho::kErro), 1);
  EXPECT_EQ(chart.horas[0].total(), 1);
  int total = 0;
  for (const auto& h : chart.horas) total += h.total();
  // Nine entries go in; the one a millisecond before the first hour and the one at 14:00 drop out.
  EXPECT_EQ(total, 7) << "the too old and the future entries are left out";
  EXPECT_TRUE(chart.estados.empty()) << "no operation was answered by SEFAZ";
}

TEST(ActivityChartTest, AnswerTimesPerStateCountOnlySefazAnswers) {
  std::vector<ActivityEntry> entries;
  // PR: 1..20 ms answered (median 10.5, p95 19), plus slow operations SEFAZ
  // never answered (a time-out into contingency, a failure).
  for (int ms = 20; ms >= 1; --ms)
    entries.push_back(At(kAgora - minutes(ms), Desfecho::kAutorizado, "PR", ms, true));
  // Were these two slow operations counted, PR would have 22 samples, with a median of 11.5 and a
  // 95th percentile of 9000.
  entries.push_back(At(kAgora, Desfecho::kContingencia, "PR", 10000, false));
  entries.push_back(At(kAgora, Desfecho::kErro, "PR", 9000, false));
  // SP: one rejection; BA: answered, but more than a day ago.
  entries.push_back(At(kAgora, Desfecho::kRejeitado, "SP", 300, true));
  // Thirty hours before 13:40 is 07:40 of the previous day, ahead of the first hour shown, so BA
  // gets no row at all.
  entries.push_back(At(kAgora - hours(30), Desfecho::kAutorizado, "BA", 50, true));
  // A company without a state.
  entries.push_back(At(kAgora, Desfecho::kAutorizado, "", 7, true));
  const ActivityChart chart = montar_grafico(entries, kAgora);
  ASSERT_EQ(chart.estados.size(), 3u);
  // The question mark sorts before the letters in ASCII, which puts the company without a state
  // first.
  EXPECT_EQ(chart.estados[0].uf, "?");
  EXPECT_EQ(chart.estados[1].uf, "PR");
  EXPECT_EQ(chart.estados[1].amostras, 20u);
  EXPECT_DOUBLE_EQ(chart.estados[1].mediana_ms, 10.5);
  // The rank is 95% of 20, exactly 19; a result of 20 would mean rounding pushed it one too high.
  EXPECT_DOUBLE_EQ(chart.estados[1].p95_ms, 19);
  EXPECT_EQ(chart.estados[2].uf, "SP");
  EXPECT_DOUBLE_EQ(chart.estados[2].mediana_ms, 300);
  EXPECT_DOUBLE_EQ(chart.estados[2].p95_ms, 300);
}

TEST(ActivityChartTest, MedianAndPercentile) {
  struct Case {
    std::vector<double> values;
    double median, p95;
  };
  const Case cases[] = {
      {{}, 0, 0},
      {{42}, 42, 42},
      {{3, 1}, 2, 3},
      {{5, 1, 3}, 3, 5},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5.5, 10},
      // 100 values 1..100: rank ceil(95) = 95.
      {[] { std::vector<double> v; for (int i = 100; i >= 1; --i) v.push_back(i); return v; }(),
       50.5, 95},
      // 21 values: rank ceil(19.95) = 20.
      {[] { std::vector<double> v; for (int i = 1; i <= 21; ++i) v.push_back(i * 10); return v; }(),
       110, 200},
  };
  for (const Case& c : cases) {
    // Both functions take their vector by value, so the row stays as written for the second call.
    // The size printed on failure identifies the row, as no two rows have the same one.
    EXPECT_DOUBLE_EQ(mediana(c.values), c.median) << c.values.size();
    EXPECT_DOUBLE_EQ(percentil(c.values, 95), c.p95) << c.values.size();
  }
  EXPECT_DOUBLE_EQ(percentil({4, 2, 8}, 100), 8);
  // The rank is ceil(0.03) = 1, so a very low percentile gives the smallest value.
  EXPECT_DOUBLE_EQ(percentil({4, 2, 8}, 1), 2);
}

}  // namespace
}  // namespace korvana::activity
