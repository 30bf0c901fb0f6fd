// How long a normal request takes while many clients hold connections open
// without finishing their request headers (slow or stalled clients).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "core/http/app.h"
#include "tests/agent/loopback_socket.h"
#include "tests/served_app.h"

namespace korvana::http {
namespace {

void BM_RequestBesideSlowClients(benchmark::State& state) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  App app;
  app.route("GET", "/ping", [](const Request&) { return Response::json("pong"); });
  testing::ServedApp served(app);
  std::vector<int> slow;
  for (int i = 0; i < state.range(0); ++i) {
    int fd = testing::ConnectLoopback(served.port(), 0);
    if (fd < 0) continue;
    ::send(fd, "GET /ping HTTP/1.1\r\nHo", 22, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // Past the cap, room is made from the connections waiting longest; the
  // pause lets the slow clients settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  int failed = 0;
  for (auto _ : state) {
    httplib::Client cli("127.0.0.1", served.port());
    auto res = cli.Get("/ping");
    if (!res || res->status != 200) ++failed;
  }
  state.counters["slow_clients"] = static_cast<double>(slow.size());
  state.counters["failed"] = failed;
  for (int fd : slow) ::close(fd);
}
BENCHMARK(BM_RequestBesideSlowClients)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvana::http
