// The whole emission route ("POST /api/fiscal/emit" over loopback HTTP, with
// validation, the temporary certificate, build, signature, QR code, the SEFAZ
// exchange over TLS, the pending results store and the archive) against a
// fake SEFAZ that answers at once with its checks off, next to the bare
// build + sign + QR pipeline on the same machine in the same run.
//
// Each benchmark runs `clients` threads at once; the counters give
// emissions per second and the p50 / p99 latency of one emission.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/fiscal_routes/company_registry.h"
#include "core/nfe/builders/nfe_builder.h"
#include "tests/e2e/agent_harness.h"
#include "toolkit/qrcode.h"
#include "toolkit/signer.h"
#include "toolkit/webservices.h"
#include "toolkit/xml.h"

namespace korvana::e2e {
namespace {

using Clock = std::chrono::steady_clock;

AgentHarness& Agent() {
  AgentHarness::Options o;
  o.sefaz_checks = false;
  return AgentHarness::Get(o);
}

// Runs `op` `per_client` times on each of `clients` threads; gives the wall
// time and fills `latencies_ms`.
double RunClients(int clients, int per_client, const std::function<void(int)>& op,
                  std::vector<double>* latencies_ms) {
  std::mutex mu;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<double> mine;
      for (int i = 0; i < per_client; ++i) {
        auto t0 = Clock::now();
        op(c);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::lock_guard<std::mutex> lock(mu);
      latencies_ms->insert(latencies_ms->end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Report(benchmark::State& state, double seconds, std::vector<double> lat) {
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
  state.SetIterationTime(seconds);
  state.counters["emissions_per_s"] = double(lat.size()) / seconds;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
}

constexpr int kTotal = 480;  // emissions per measurement

void BM_EmissionRoute(benchmark::State& state) {
  AgentHarness& agent = Agent();
  const int clients = static_cast<int>(state.range(0));
  auto emit = [&](int c) {
    Json sale = agent.Sale(c % 2 ? agent.loja_b() : agent.loja_a());
    Answer a = agent.Post("/api/fiscal/emit", sale);
    if (a.status != 200 || a.body["status"] != "authorized") {
      state.SkipWithError(("emission failed: " + a.body.dump()).c_str());
      return;
    }
    // The front end acknowledges each result, which keeps the store small.
    agent.Post("/api/fiscal/pending/ack", {{"documentId", sale["documentId"]}});
  };
  std::vector<double> warm;
  RunClients(clients, 2, emit, &warm);  // connections and TLS sessions
  for (auto _ : state) {
    std::vector<double> lat;
    double s = RunClients(clients, kTotal / clients, emit, &lat);
    Report(state, s, std::move(lat));
  }
}

void BM_BarePipeline(benchmark::State& state) {
  AgentHarness& agent = Agent();
  const int clients = static_cast<int>(state.range(0));
  auto company_a = fiscal_routes::find_company("loja-a");
  const nfe::AssinaturaA1 signer(agent.loja_a().cert.pfx_path, agent.loja_a().password);
  auto ws = nfe::WebServices::Shared(agent.sefaz_table());
  auto pipeline = [&](int) {
    Json sale = agent.Sale(agent.loja_a());
    sale["formaEmissao"] = "1";
    sale["isContingency"] = false;
    builders::NFeBuilder builder(*company_a, sale);
    auto base = builder.gerar_xml_base();
    nfe::XmlDoc doc = signer.Assinar(nfe::ParseXml(builder.injetar_tags_reforma(base.xml)));
    doc = nfe::AdicionarQrCode(std::move(doc), "000001", agent.loja_a().csc, true, *ws);
    benchmark::DoNotOptimize(nfe::SerializeXml(doc));
  };
  std::vector<double> warm;
  RunClients(clients, 2, pipeline, &warm);
  for (auto _ : state) {
    std::vector<double> lat;
    double s = RunClients(clients, kTotal / clients, pipeline, &lat);
    Report(state, s, std::move(lat));
  }
}

BENCHMARK(BM_BarePipeline)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmissionRoute)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvana::e2e
