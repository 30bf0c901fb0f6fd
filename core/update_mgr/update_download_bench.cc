// Download and verification of a large release over loopback: throughput, and
// the growth of the process's peak memory, which stays far below the size of
// the executable because it is streamed to disk in 8192-byte pieces and its
// SHA-256 is computed over the file.
//
// The release is served by a separate process (python3 -m http.server), so
// that the server's buffers do not count in this process's memory.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/update_mgr/testdata/release_server.h"
#include "core/update_mgr/update_manager.h"
#include "tests/testing.h"

namespace korvana::update {

class UpdateManagerTestPeer {
 public:
  static bool checar_e_baixar(UpdateManager& m) { return m.checar_e_baixar(); }
};

}  // namespace korvana::update

namespace {

using korvana::testing::TempDir;
using korvana::update::UpdateManager;
using korvana::update::UpdateManagerTestPeer;

long peak_rss_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_DownloadAndVerify(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  TempDir release, station;
  update_testing::MakeReleaseKey(release.path(), "ec");
  {
    std::ofstream out(release / "Korvana.exe", std::ios::binary);
    std::mt19937_64 rng(7);
    std::string block(1 << 20, '\0');
    for (size_t done = 0; done < size; done += block.size()) {
      for (auto& c : block) c = static_cast<char>(rng());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  auto r = korvana::testing::RunCommand(
      {"bash", korvana::testing::SourcePath("scripts/sign_release.sh"), "--key",
       release / "release-key.pem", "--version", "2.0", "--platform",
       korvana::update::this_platform(), "--out", release.path(), release / "Korvana.exe"});
  if (r.exit_code != 0) {
    state.SkipWithError("sign_release.sh failed");
    return;
  }

  int port = korvana::testing::FreePort();
  pid_t server = ::fork();
  if (server == 0) {
    std::string p = std::to_string(port);
    ::execlp("python3", "python3", "-m", "http.server", p.c_str(), "--bind", "127.0.0.1",
             "--directory", release.path().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!korvana::testing::WaitForPort(port, 20)) {
    state.SkipWithError("http.server did not start");
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return;
  }

  UpdateManager::Options o;
  o.dir = station.path();
  o.trust_anchor = release / "anchor.pem";
  UpdateManager m(o);
  const long rss_before = peak_rss_kib();
  m.iniciar_verificacao("http://127.0.0.1:" + std::to_string(port));
  m.aguardar_ciclos(1, std::chrono::minutes(5));  // the first check, at once
  bool ok = std::filesystem::exists(station / "update_Korvana.exe");
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(station / "update_Korvana.exe");
    std::filesystem::remove(station / "update_version.txt");
    state.ResumeTiming();
    ok = UpdateManagerTestPeer::checar_e_baixar(m) && ok;
  }
  const long rss_after = peak_rss_kib();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  if (!ok) state.SkipWithError("a download was not accepted");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(rss_after - rss_before) / 1024.0;
  state.counters["executable_MiB"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_DownloadAndVerify)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
