// The cost of one salvar_pendencia with 10, 1,000 and 10,000 stored results,
// beside a bare write + fsync of the same number of bytes in the same run:
//   BM_SalvarPendencia/N      a save into a file holding N results
//   BM_SalvarPendenciaFresh/N the same when the file changed since the store
//                             last wrote it (read and parsed again)
//   BM_WriteFsync/N           open, write the same bytes, fsync, close
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "api/fiscal_routes/pending_store.h"
#include "tests/testing.h"

namespace korvana::fiscal_routes {
namespace {

// A result the size of a small authorized NFC-e (about 6 KB of Base64).
Json Result(const std::string& id) {
  return {{"status", "authorized"},
          {"accessKey", "35240111222333000181650010000000011000000010"},
          {"protocol", "135240000000001"},
          {"xmlBase64", std::string(6000, 'Q') + id},
          {"totals", {{"totalProducts", 10.5}, {"totalDocument", 10.5}}},
          {"sefaz", {{"cStat", 100}, {"message", "Autorizado o uso da NF-e"}}}};
}

std::string Fill(const std::string& path, int n) {
  Json all = Json::object();
  for (int i = 0; i < n; ++i) all["venda-" + std::to_string(i)] = Result(std::to_string(i));
  all["bench"] = Result("b");
  std::string text = dumps_ascii(all);
  if (!Env::Default()->WriteFileAtomic(path, text).ok()) std::abort();
  return text;
}

void BM_SalvarPendencia(benchmark::State& state) {
  testing::TempDir dir;
  std::string path = dir / "pendencias.json";
  std::string text = Fill(path, int(state.range(0)));
  PendingStore store(Env::Default(), path);
  store.salvar_pendencia("bench", Result("b"));  // first read of the file
  for (auto _ : state) store.salvar_pendencia("bench", Result("b"));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["file_bytes"] = double(text.size());
}

void BM_SalvarPendenciaFresh(benchmark::State& state) {
  testing::TempDir dir;
  std::string path = dir / "pendencias.json";
  std::string text = Fill(path, int(state.range(0)));
  PendingStore store(Env::Default(), path);
  for (auto _ : state) {
    state.PauseTiming();
    if (!Env::Default()->WriteFileAtomic(path, text).ok()) std::abort();  // someone else's write
    state.ResumeTiming();
    store.salvar_pendencia("bench", Result("b"));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_WriteFsync(benchmark::State& state) {
  testing::TempDir dir;
  std::string path = dir / "plain.json";
  std::string text = Fill(dir / "pendencias.json", int(state.range(0)));
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) std::abort();
      done += size_t(n);
    }
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

BENCHMARK(BM_SalvarPendencia)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFsync)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SalvarPendenciaFresh)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvana::fiscal_routes
