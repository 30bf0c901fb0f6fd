// The whole emission route ("POST /api/fiscal/emit" over loopback HTTP, with
// validation, the certificate, build, signature, QR code, the SEFAZ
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

#include "core/store/company_registry.h"
#include "core/store/pending_store.h"
#include "core/store/xml_archive.h"
#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/service/nfe_service.h"
#include "tests/e2e/agent_harness.h"
#include "toolkit/qrcode.h"
#include "toolkit/signer.h"
#include "toolkit/webservices.h"
#include "toolkit/xml.h"

namespace korvana::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The model of a client's next document: half the documents are NF-e, half
// NFC-e. With several clients each keeps one model (so each fake SEFAZ sees
// at most half of them at once); a single client alternates.
bool NextIsNfe(int client, int clients) {
  thread_local int n = 0;
  return clients == 1 ? (n++ % 2) == 1 : (client / 2) % 2 == 1;
}

AgentHarness& Agent() {
  AgentHarness::Options o;
  o.sefaz_checks = false;
  // NF-e and NFC-e on two fake servers: one fake serves at most about as
  // many open connections as the machine has cores.
  o.second_sefaz_for_nfe = true;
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

// Two operations per client first (connections, TLS sessions, caches), then
// each iteration: `per_client` operations on each of `clients` threads.
void Measure(benchmark::State& state, int clients, int per_client,
             const std::function<void(int)>& op) {
  std::vector<double> warm;
  RunClients(clients, 2, op, &warm);
  for (auto _ : state) {
    std::vector<double> lat;
    double s = RunClients(clients, per_client, op, &lat);
    Report(state, s, std::move(lat));
  }
}

void BM_EmissionRoute(benchmark::State& state) {
  AgentHarness& agent = Agent();
  const int clients = static_cast<int>(state.range(0));
  // Each client keeps its connection open, as a browser does.
  std::vector<std::unique_ptr<httplib::Client>> http;
  for (int c = 0; c < clients; ++c) http.push_back(agent.KeepAliveClient());
  auto emit = [&](int c) {
    Json sale =
        agent.Sale(c % 2 ? agent.loja_b() : agent.loja_a(), NextIsNfe(c, clients) ? "55" : "65");
    Answer a = agent.Post(*http[c], "/api/fiscal/emit", sale);
    if (a.status != 200 || a.body["status"] != "authorized") {
      state.SkipWithError(("emission failed: " + a.body.dump()).c_str());
      return;
    }
    // The front end acknowledges each result, which keeps the store small.
    agent.Post(*http[c], "/api/fiscal/pending/ack", {{"documentId", sale["documentId"]}});
  };
  Measure(state, clients, kTotal / clients, emit);
}

void BM_BarePipeline(benchmark::State& state) {
  AgentHarness& agent = Agent();
  const int clients = static_cast<int>(state.range(0));
  auto company_a = agent.fiscal().companies_memory_store().find("loja-a");
  const nfe::AssinaturaA1 signer(agent.loja_a().cert.pfx_path, agent.loja_a().password);
  auto ws = nfe::WebServices::Shared(agent.sefaz_table());
  auto pipeline = [&](int c) {
    const bool nfe = NextIsNfe(c, clients);
    Json sale = agent.Sale(agent.loja_a(), nfe ? "55" : "65");
    const registros::EmissionRequest pedido = registros::ler_pedido_emissao(sale);
    builders::NFeBuilder builder(*company_a, pedido);
    std::string text = signer.AssinarTexto(builder.gerar_xml_final().xml);
    if (!nfe)
      text = nfe::AdicionarQrCodeTexto(std::move(text), "000001", agent.loja_a().csc, true, *ws);
    benchmark::DoNotOptimize(text);
  };
  Measure(state, clients, kTotal / clients, pipeline);
}

// The parts of the route, one client: the fiscal service alone, and the
// bookkeeping the route adds (store, archive, acknowledgement).
void BM_RouteParts(benchmark::State& state) {
  AgentHarness& agent = Agent();
  auto company = agent.fiscal().companies_memory_store().find("loja-a");
  const int part = static_cast<int>(state.range(0));
  Json result;
  auto op = [&](int) {
    Json sale = agent.Sale(agent.loja_a());
    if (part == 0) {
      benchmark::DoNotOptimize(
          agent.fiscal().nfe_service().emitir_nota(*company, registros::ler_pedido_emissao(sale)));
    } else {
      if (!result.is_object())
        result = registros::para_json(
            agent.fiscal().nfe_service().emitir_nota(*company, registros::ler_pedido_emissao(sale)));
      const std::string id = sale["documentId"];
      store::PendingStore& store = agent.fiscal().pending_store();
      auto arquivo = store::preparar_xml_em_disco(store.env(), "loja-a", result["accessKey"],
                                                  result["xmlBase64"]);
      if (!arquivo.ok() || !*arquivo || !store.salvar_pendencia(id, result, **arquivo).ok())
        std::abort();
      if (!store.remover_pendencia(id).ok()) std::abort();
    }
  };
  Measure(state, 1, 100, op);
  auto stats = agent.sefaz().Stats();
  state.counters["sefaz_connections"] = stats["connections"].get<double>();
  state.counters["sefaz_resumed"] = stats["resumed"].get<double>();
}
BENCHMARK(BM_RouteParts)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A fixed number of emissions through the route by one client, each
// acknowledged or not, for counting the disk flushes they cost:
// scripts/bench.sh runs two counts under strace and divides the difference.
//   BM_DiskWrites/EMISSIONS/ACK
void BM_DiskWrites(benchmark::State& state) {
  AgentHarness& agent = Agent();
  const int emissions = static_cast<int>(state.range(0));
  const bool ack = state.range(1) != 0;
  auto http = agent.KeepAliveClient();
  for (auto _ : state) {
    for (int i = 0; i < emissions; ++i) {
      Json sale = agent.Sale(agent.loja_a(), "65");
      Answer a = agent.Post(*http, "/api/fiscal/emit", sale);
      if (a.status != 200 || a.body["status"] != "authorized") {
        state.SkipWithError(("emission failed: " + a.body.dump()).c_str());
        return;
      }
      if (ack) agent.Post(*http, "/api/fiscal/pending/ack", {{"documentId", sale["documentId"]}});
    }
  }
  state.counters["emissions"] = emissions;
}
BENCHMARK(BM_DiskWrites)
    ->Args({20, 0})
    ->Args({220, 0})
    ->Args({20, 1})
    ->Args({220, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 1 and 16 clients, three manually timed iterations.
void OneAndSixteenClients(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(16)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_BarePipeline)->Apply(OneAndSixteenClients);
BENCHMARK(BM_EmissionRoute)->Apply(OneAndSixteenClients);

}  // namespace
}  // namespace korvana::e2e
