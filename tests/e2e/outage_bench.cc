// The time of one NFC-e through "POST /api/fiscal/emit" (one client, a kept-
// alive connection) in three SEFAZ situations, in one run:
//   0  SEFAZ answers at once (authorized),
//   1  the connection is refused (contingency, the outage memory off: every
//      sale tries SEFAZ and fails at once),
//   2  SEFAZ accepts connections and never answers, the outage known (the
//      first sale's 10 s time-out is spent before the measurement).
// Counters: p50 / p99 of one sale in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "tests/e2e/agent_harness.h"

namespace korvana::e2e {
namespace {

using Clock = std::chrono::steady_clock;

void BM_NfceBySefazSituation(benchmark::State& state) {
  AgentHarness::Options o;
  o.sefaz_checks = false;
  AgentHarness& agent = AgentHarness::Get(o);
  const int situation = static_cast<int>(state.range(0));
  const char* expected = situation == 0 ? "authorized" : "contingency";
  agent.UseTable(situation == 1 ? agent.DeadTable() : agent.sefaz_table());
  agent.sefaz().SetScenario(situation == 2 ? R"({"falha": "mudo"})" : "{}");
  testing::WriteFile(config::CONFIG_FILE,
                     Json({{"sefaz_outage_memory", situation != 1}}).dump());
  auto http = agent.KeepAliveClient();
  auto emit = [&] {
    Json sale = agent.Sale(agent.loja_a());
    Answer a = agent.Post(*http, "/api/fiscal/emit", sale);
    if (a.status != 200 || a.body["status"] != expected)
      state.SkipWithError(("unexpected answer: " + a.body.dump()).c_str());
    agent.Post(*http, "/api/fiscal/pending/ack", {{"documentId", sale["documentId"]}});
  };
  emit();  // connections, TLS session, and for 2 the time-out that starts the outage
  emit();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    emit();
    const auto d = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(d);
    ms.push_back(d * 1000);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  agent.sefaz().SetScenario("{}");
  std::filesystem::remove(config::CONFIG_FILE);
}
BENCHMARK(BM_NfceBySefazSituation)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvana::e2e
