// The pending results store with 0, 1,000 and 10,000 results waiting
// (about 6 KB each, the size of a small authorized NFC-e with its XML), each
// next to its reference in the same run:
//   BM_Salvar/N          one save (journal append + fdatasync)
//   BM_Reconhecer/N      one acknowledgement (removal)
//   BM_ReescritaInteira/N  reference: what a save cost when every save
//                        rewrote the whole file (assemble the object, write
//                        a temporary file, fsync, rename, fsync the directory)
//   BM_PrimeiraGravacao/N  the store opened over files the store wrote
//                        (snapshot + journal) and its first save: the cost of
//                        the first save after a restart
//   BM_PrimeiraGravacaoArquivoAntigo/N  the same over a snapshot written by
//                        an older agent (no journal: parsed as JSON once)
//   BM_ReferenciaPrimeiraGravacao/N  reference: read, parse, re-serialize
//                        and rewrite the whole file, the old first save
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/store/pending_journal.h"
#include "core/store/pending_store.h"
#include "tests/test_company.h"
#include "tests/testing.h"

namespace korvana::store {
namespace {

constexpr PendingStoreOptions kNoBackground{std::chrono::hours(24)};

Json Result(const std::string& id) {
  return {{"status", "authorized"},
          {"accessKey", korvana::testing::kChaveNfce},
          {"protocol", "135240000000001"},
          {"xmlBase64", std::string(6000, 'Q') + id},
          {"totals", {{"totalProducts", 10.5}, {"totalDocument", 10.5}}},
          {"sefaz", {{"cStat", 100}, {"message", "Autorizado o uso da NF-e"}}}};
}

// The same results as a bare snapshot file, as an older agent left it.
std::string OldFile(const std::string& path, int n) {
  Json all = Json::object();
  for (int i = 0; i < n; ++i) all["venda-" + std::to_string(i)] = Result(std::to_string(i));
  std::string text = dumps_ascii(all);
  if (!Env::Default()->WriteFileAtomic(path, text).ok()) std::abort();
  return text;
}

// A store's files holding `n` results as the store leaves them after
// rewriting its snapshot: the snapshot, and a journal whose header names it.
void Fill(const std::string& path, int n) {
  const std::string text = OldFile(path, n);
  const std::string header = journal::header(journal::Mark{text.size(), journal::sum(text)});
  const std::string journal_path = path.substr(0, path.size() - 5) + ".journal";
  if (!Env::Default()->WriteFileAtomic(journal_path, header).ok()) std::abort();
}

// A store opened over files holding `n` results (Fill), without background
// rewrites.
class FilledStore {
 public:
  explicit FilledStore(int n) : filled_((Fill(path_, n), true)) {}
  PendingStore& operator*() { return store_; }

 private:
  testing::TempDir dir_;
  const std::string path_ = dir_ / "pendencias.json";
  const bool filled_;  // before the store opens
  PendingStore store_{Env::Default(), path_, kNoBackground};
};

void BM_Salvar(benchmark::State& state) {
  FilledStore filled(int(state.range(0)));
  PendingStore& store = *filled;
  const Json r = Result("b");
  store.salvar_pendencia("bench", r);
  for (auto _ : state) store.salvar_pendencia("bench", r);
}

void BM_Reconhecer(benchmark::State& state) {
  FilledStore filled(int(state.range(0)));
  PendingStore& store = *filled;
  const Json r = Result("b");
  for (auto _ : state) {
    state.PauseTiming();
    store.salvar_pendencia("bench", r);
    state.ResumeTiming();
    if (!store.remover_pendencia("bench").value_or(false)) std::abort();
  }
}

void BM_ReescritaInteira(benchmark::State& state) {
  testing::TempDir dir;
  const std::string path = dir / "pendencias.json";
  OldFile(path, int(state.range(0)));
  Json all = Json::parse(testing::ReadFile(path));
  std::vector<std::string> members;
  for (auto& [k, v] : all.items()) members.push_back(journal::member(k, v));
  members.push_back(journal::member("bench", Result("b")));
  for (auto _ : state) {
    std::string text = "{";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) text += ", ";
      text += members[i];
    }
    text += "}";
    if (!Env::Default()->WriteFileAtomic(path, text).ok()) std::abort();
  }
}

void FirstSave(benchmark::State& state, bool old_file) {
  testing::TempDir dir;
  const std::string path = dir / "pendencias.json";
  const int n = int(state.range(0));
  for (auto _ : state) {
    (void)Env::Default()->RemoveFile(dir / "pendencias.journal");
    if (old_file) {
      OldFile(path, n);
    } else {
      Fill(path, n);
    }
    auto start = std::chrono::steady_clock::now();
    PendingStore store(Env::Default(), path, kNoBackground);
    store.salvar_pendencia("bench", Result("b"));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
void BM_PrimeiraGravacao(benchmark::State& state) { FirstSave(state, false); }
void BM_PrimeiraGravacaoArquivoAntigo(benchmark::State& state) { FirstSave(state, true); }

void BM_ReferenciaPrimeiraGravacao(benchmark::State& state) {
  testing::TempDir dir;
  const std::string path = dir / "pendencias.json";
  OldFile(path, int(state.range(0)));
  for (auto _ : state) {
    std::string text;
    if (!Env::Default()->ReadFile(path, &text).ok()) std::abort();
    Json all = Json::parse(text);
    all["bench"] = Result("b");
    std::string out = "{";
    bool first = true;
    for (auto& [k, v] : all.items()) {
      if (!first) out += ", ";
      first = false;
      out += journal::member(k, v);
    }
    out += "}";
    if (!Env::Default()->WriteFileAtomic(path, out).ok()) std::abort();
  }
}

BENCHMARK(BM_Salvar)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reconhecer)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReescritaInteira)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrimeiraGravacao)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrimeiraGravacaoArquivoAntigo)
    ->Arg(10000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenciaPrimeiraGravacao)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvana::store
