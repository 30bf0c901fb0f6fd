// The real agent against what a hostile page, a careless program or a crash
// does: foreign Host names, deep JSON in every field of every POST route,
// endless chunked bodies, thousands of slow clients, a kill in the middle of
// a burst of emissions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config/json.h"
#include "tests/agent/child_process.h"
#include "tests/agent/loopback_socket.h"
#include "tests/test_company.h"
#include "tests/testing.h"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
// One fixed port serves every test here, so two agents cannot run side by side and the tests
// cannot run in parallel on one machine.
constexpr int kPort = 4321;

// Reads on these sockets give up after 10 s, which bounds RawStatus when the agent leaves a
// connection open.
int Connect() { return ConnectLoopback(kPort, 10); }

// The status code of the answer to a request written by hand (0 when none).
int RawStatus(const std::string& request) {
  // A bare socket is used because httplib::Client adds a Host header by itself, and one case needs
  // a request with none.
  int fd = Connect();
  if (fd < 0) return 0;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // Collects until the agent closes, an error or the read timeout, which is why the callers'
  // requests ask for "Connection: close".
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  ::close(fd);
  // In "HTTP/1.1 421 ..." the code takes indexes 9 to 11; an answer of 12 bytes or fewer counts as
  // none.
  return got.size() > 12 ? std::stoi(got.substr(9, 3)) : 0;
}

// For a line "Threads:\t12" the 8 characters of the label are skipped; stoi then passes over the
// tab and stops at the line's end. The -1 for a missing line loses against any real count in the
// callers' std::max.
int ThreadsOf(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 8));
}

// Gives bare file names, not paths. The rfind at position 0 is a prefix test. Iterating a
// directory that does not exist throws, so SetUp creates it before any test gets here.
std::vector<std::string> CertificateCopies(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("korvana-cert-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Each test gets a fresh fixture, and so its own agent and directories. A failed ASSERT in SetUp
// skips the test body, but TearDown still runs.
class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a foreign listener on the port, WaitForPort would succeed at once and the test would
    // examine the wrong program.
    ASSERT_FALSE(CanConnect("127.0.0.1", kPort)) << "something else listens on port " << kPort;
    fs::create_directories(tmp_);
    Start();
  }
  void TearDown() override {
    // The pointer is null when SetUp stopped at the port check. An agent that is already gone has
    // no exit code left to judge; one still running must leave with 0 on SIGTERM.
    if (!agent_ || !agent_->running()) return;
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(10), 0);
  }
  // The kill test calls this a second time, over the same dir_ and tmp_, so the new agent meets
  // what the old one left. The old agent must have exited by then: the new process is launched
  // before the assignment destroys the old object.
  void Start() {
    ChildOptions o = AgentOptions(dir_.path());
    // Points temporary files at a directory of the test's own, so the listing of certificate
    // copies sees no other program's files.
    o.set_env.push_back("TMPDIR=" + tmp_);
    agent_ = std::make_unique<ChildProcess>(AgentCommand(), o);
    ASSERT_TRUE(WaitForPort(kPort, 20)) << ReadFile(dir_ / "agent.err");
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", kPort);
    c.set_read_timeout(30, 0);
    c.set_write_timeout(30, 0);
    return c;
  }

  // The order of these members matters: tmp_ is computed from dir_, and agent_, declared last, is
  // destroyed before the directory it works in.
  TempDir dir_;
  const std::string tmp_ = dir_ / "tmp";
  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(HardeningTest, OnlyTheLoopbackHostNamesAreServed) {
  struct Case {
    const char* host;  // nullptr: no Host header
    int status;
  } cases[] = {{"127.0.0.1:4321", 200},   {"localhost", 200},          {"localhost:4321", 200},
               {"evil.example", 421},     {"evil.example:4321", 421}, {nullptr, 421}};
  for (const auto& c : cases) {
    std::string req = "GET /api/fiscal/pending HTTP/1.1\r\n";
    if (c.host) req += std::string("Host: ") + c.host + "\r\n";
    EXPECT_EQ(RawStatus(req + "Connection: close\r\n\r\n"), c.status) << (c.host ? c.host : "none");
  }
}

// Sends 396 requests: two depths, 11 routes, and for each the bare array plus one object for each
// of 17 field names, whether or not the route knows the field.
TEST_F(HardeningTest, DeepJsonInEveryFieldOfEveryPostRouteIs400AndTheAgentStaysUp) {
  const char* routes[] = {"/api/fiscal/init",   "/api/fiscal/emit",        "/api/fiscal/transmit",
                          "/api/fiscal/cancel", "/api/fiscal/cce",         "/api/fiscal/inutilization",
                          "/api/fiscal/pending/ack", "/sign",              "/api/config",
                          "/print",             "/configurar-update"};
  const char* fields[] = {"companies", "companyId",  "documentId", "model",       "items",
                          "payments",  "customer",   "accessKey",  "reason",      "correction",
                          "payload",   "printer_name", "printer",  "content",     "qr_code_url",
                          "type",      "update_url"};
  // A body over the route's limit is refused 413 before it is read.
  auto limit = [](const std::string& route) -> size_t {
    if (route == "/api/config" || route == "/configurar-update") return 64 * 1024;
    return 1024 * 1024;
  };
  auto cli = Client();
  // Depth 20000 makes 40,000 bytes, under both limits, so every route must answer 400. Depth
  // 100000 makes 200,000 bytes: over 65,536, so the two configuration routes answer 413, yet under
  // 1 MiB, so the others still have to refuse the nesting itself.
  for (size_t depth : {20000, 100000}) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    for (const char* route : routes) {
      auto whole = cli.Post(route, deep, "application/json");
      ASSERT_TRUE(whole) << route << " " << depth;
      EXPECT_EQ(whole->status, deep.size() > limit(route) ? 413 : 400) << route;
      for (const char* field : fields) {
        const std::string body = std::string("{\"") + field + "\": " + deep + "}";
        auto res = cli.Post(route, body, "application/json");
        // An empty result means no HTTP answer came at all. The test stops here, since every later
        // request would fail for the same reason.
        ASSERT_TRUE(res) << route << " " << field << " " << depth << ": the agent went down";
        EXPECT_EQ(res->status, body.size() > limit(route) ? 413 : 400) << route << " " << field;
      }
    }
  }
  EXPECT_TRUE(agent_->running());
  EXPECT_FALSE(fs::exists(dir_ / "station_config.json"));
}

TEST_F(HardeningTest, ChunkedBodiesOf100MiBAre413AndNothingIsWritten) {
  const std::string mib(1 << 20, ' ');
  for (const char* route : {"/api/config", "/sign", "/api/fiscal/pending/ack"}) {
    size_t sent = 0;
    // A provider without a length makes httplib send chunks, so no header tells the agent the size
    // and it has to notice the excess while reading.
    auto res = Client().Post(
        route,
        [&](size_t, httplib::DataSink& sink) {
          if (sent >= 100) {
            sink.done();
            return true;
          }
          ++sent;
          // A false return, once the agent stops taking data, ends the upload before all 100
          // pieces are sent.
          return sink.write(mib.data(), mib.size());
        },
        "application/json");
    ASSERT_TRUE(res) << route << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 413) << route;
  }
  EXPECT_TRUE(agent_->running());
  EXPECT_FALSE(fs::exists(dir_ / "station_config.json"));
  EXPECT_FALSE(fs::exists(dir_ / "station_identity.key"));
}

TEST_F(HardeningTest, TwoThousandSlowClientsLeaveRoomForANormalRequest) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // A process may raise its soft limit only up to the hard one. The agent is already running and
  // keeps the limit it started with.
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GE(lim.rlim_cur, 2100u) << "the test needs 2,100 descriptors";
  std::vector<int> slow;
  int most_threads = 0;
  for (int i = 0; i < 2000; ++i) {
    int fd = Connect();
    if (fd < 0) continue;
    ::send(fd, "GET /api/fiscal/pending HTTP/1.1\r\nHo", 37, MSG_NOSIGNAL);
    slow.push_back(fd);
    // Sampled along the way as well as at the end, because the thread count may peak while
    // connections are still arriving.
    if (i % 100 == 0) most_threads = std::max(most_threads, ThreadsOf(agent_->pid()));
  }
  EXPECT_GT(slow.size(), 1900u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  most_threads = std::max(most_threads, ThreadsOf(agent_->pid()));

  const auto start = std::chrono::steady_clock::now();
  auto res = Client().Get("/api/fiscal/pending");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A generous bound: the timing itself is the benchmarks' business.
  EXPECT_LT(took, std::chrono::seconds(5));
  most_threads = std::max(most_threads, ThreadsOf(agent_->pid()));
  // 256 connection threads, a few on their way out, and the agent's own.
  EXPECT_LT(most_threads, 256 + 8 + 16);
  std::cout << slow.size() << " slow clients; a normal request answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms; at most " << most_threads << " agent threads\n";
  // Closed only now, so that the unfinished requests were still pending on the client side while
  // the normal one was timed.
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(agent_->running());
}

TEST_F(HardeningTest, AKillDuringAnEmissionBurstLeavesNoCertificateCopyAfterRestart) {
  const TestCertificate cert = MakeTestCertificate(dir_.path(), false, "senha-123");
  Json company = {{"companyId", "loja"},          {"document", kCnpj},
                  {"certificateBase64", cert.pfx_base64}, {"certificatePassword", "senha-123"},
                  {"name", kCompanyName}, {"ie", "9044016688"},
                  {"crt", 1},                     {"cscHomologacao", "CSC-TESTE"},
                  {"idCscHomologacao", "000001"},
                  {"address", {{"zipcode", "80010000"}, {"street", "Rua XV"}, {"number", "1"},
                               {"district", "Centro"}, {"city", "Curitiba"}, {"state", "PR"},
                               {"ibgeCode", "4106902"}}}};
  auto init = Client().Post("/api/fiscal/init", Json({{"companies", {company}}}).dump(),
                            "application/json");
  ASSERT_TRUE(init);
  ASSERT_EQ(init->status, 200) << init->body;

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> burst;
  for (int t = 0; t < 8; ++t)
    burst.emplace_back([&, t] {
      auto cli = Client();
      for (int n = 1; !stop; ++n) {
        // The thread index spaces the numbers apart: thread 0 counts from 1, thread 1 from 100001,
        // so sales of different threads do not collide.
        Json sale = {{"companyId", "loja"}, {"model", "65"}, {"series", 1},
                     {"number", t * 100000 + n}, {"environment", 2},
                     {"items", {{{"description", "Item"}, {"ncm", "22021000"}, {"cfop", "5102"},
                                 {"quantity", 1}, {"unit", "UN"}, {"unitPrice", 1.5},
                                 {"cstIcms", "102"}, {"cstPis", "49"}, {"cstCofins", "49"}}}},
                     {"payments", {{{"method", "01"}, {"value", 1.5}}}}};
        // The kill makes this call fail, which ends the thread without waiting for the flag. Any
        // answer is counted as sent, whatever its status.
        if (!cli.Post("/api/fiscal/emit", sale.dump(), "application/json")) return;
        ++sent;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // SIGKILL cannot be caught, so the agent gets no chance to clean up after itself. Waiting for
  // its end comes before Start, which needs the port free.
  agent_->Signal(SIGKILL);
  agent_->Wait(10);
  stop = true;
  for (auto& t : burst) t.join();
  // A copy an earlier crash left, besides whatever this one left.
  const size_t left_by_kill = CertificateCopies(tmp_).size();
  // Planted after the count, so the printed figure covers the kill alone, and the restart has a
  // copy to remove even if the kill left none.
  WriteFile(tmp_ + "/korvana-cert-Ab12Cd.pfx", "PKCS#12 bytes");
  // The same extension without the agent's prefix: the cleanup must go by the name's beginning,
  // not by ".pfx".
  WriteFile(tmp_ + "/other-program.pfx", "not ours");
  std::cout << sent << " emissions sent, " << left_by_kill
            << " certificate copies left by the kill\n";

  Start();
  EXPECT_EQ(CertificateCopies(tmp_), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(tmp_ + "/other-program.pfx"));
}

}  // namespace
}  // namespace korvana::testing
