// The real agent against request bodies that would starve or exhaust it:
// hundreds of connections trickling a body, and dozens of concurrent bodies
// of 60 MiB. The figures (latency of normal requests, the agent's peak
// resident memory, VmHWM) are printed for the record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/agent/child_process.h"
#include "tests/agent/loopback_socket.h"
#include "tests/testing.h"

namespace korvana::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPort = 4321;

int Connect() { return ConnectLoopback(kPort, 30); }

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The status of the answer on `fd` (0 when none came).
int ReadStatus(int fd) {
  std::string got;
  char buf[512];
  while (got.size() < 12) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(got.substr(9, 3)) : 0;
}

size_t VmHWMKiB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

std::string Head(const std::string& path, const std::string& framing) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:4321\r\nContent-Type: application/json\r\n" +
         framing + "\r\n\r\n";
}

// Sends a JSON body of `total` bytes, {"companyId": "x", "pad": "aaa..."},
// as a careless or hostile client does: without waiting, and giving up as
// soon as the agent answers or closes. Returns the status (0 for none).
int SendBigBody(const std::string& path, size_t total, bool chunked) {
  const int fd = Connect();
  if (fd < 0) return -1;
  const std::string prefix = "{\"companyId\": \"x\", \"pad\": \"", suffix = "\"}";
  const std::string framing =
      chunked ? "Transfer-Encoding: chunked" : "Content-Length: " + std::to_string(total);
  int status = 0;
  bool ok = SendAll(fd, Head(path, framing).data(), Head(path, framing).size());
  const std::string block(1 << 20, 'a');
  for (size_t sent = 0; ok && sent < total;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;  // an answer (or the end) came first
    std::string piece = sent == 0 ? prefix + block.substr(prefix.size()) : block;
    piece.resize(std::min(piece.size(), total - sent));
    if (sent + piece.size() == total) piece.replace(piece.size() - suffix.size(), suffix.size(), suffix);
    sent += piece.size();
    if (chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      piece = size + piece + "\r\n";
    }
    ok = SendAll(fd, piece.data(), piece.size());
  }
  if (ok && chunked) SendAll(fd, "0\r\n\r\n", 5);
  status = ReadStatus(fd);
  ::close(fd);
  return status;
}

class HttpBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(CanConnect("127.0.0.1", kPort)) << "something else listens on port " << kPort;
    agent_ = std::make_unique<ChildProcess>(AgentCommand(), AgentOptions(dir_.path()));
    ASSERT_TRUE(WaitForPort(kPort, 20)) << ReadFile(dir_ / "agent.err");
  }
  void TearDown() override {
    if (!agent_ || !agent_->running()) return;
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(10), 0);
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(HttpBodiesTest, ThreeHundredTricklingBodiesLeaveNormalRequestsAnswered) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  // 300 connections with complete headers and a body of 1,000,000 bytes
  // that comes one byte every 3 s; each one the agent closes is opened again.
  const std::string head = Head("/api/fiscal/emit", "Content-Length: 1000000");
  auto open_one = [&] {
    int fd = Connect();
    if (fd >= 0 && (!SendAll(fd, head.data(), head.size()) || !SendAll(fd, "{", 1))) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  };
  std::vector<int> slow(300, -1);
  for (int& fd : slow) fd = open_one();
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread trickler([&] {
    while (!stop) {
      for (int& fd : slow) {
        pollfd p{fd, POLLIN, 0};
        const bool closed = fd < 0 || (::poll(&p, 1, 0) > 0) || !SendAll(fd, " ", 1);
        if (closed) {
          if (fd >= 0) ::close(fd);
          fd = open_one();
          ++reopened;
        }
      }
      for (int i = 0; i < 30 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // For 20 s (past the body grace, so the minimum rate is at work too): a
  // normal request every half second, each answered, typically within a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::vector<long> took_ms;
  std::map<int, int> statuses;
  const auto until = Clock::now() + std::chrono::seconds(20);
  for (int i = 0; Clock::now() < until; ++i) {
    httplib::Client cli("127.0.0.1", kPort);
    cli.set_read_timeout(10, 0);
    const auto start = Clock::now();
    auto res = i % 2 ? cli.Get("/api/fiscal/pending")
                     : cli.Post("/sign", "{\"payload\": \"venda 1\"}", "application/json");
    const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    took_ms.push_back(ms);
    ++statuses[res ? res->status : 0];
    EXPECT_TRUE(res) << i;
    if (res) {
      EXPECT_EQ(res->status, 200) << i << " " << res->body;
    }
    // Generous: the point is that the answer comes, not its speed (a loaded
    // 2-core machine stretches single answers; the figures are printed below).
    EXPECT_LT(ms, 5000) << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stop = true;
  trickler.join();
  for (int fd : slow)
    if (fd >= 0) ::close(fd);
  std::sort(took_ms.begin(), took_ms.end());
  std::cout << took_ms.size() << " normal requests beside 300 trickling bodies ("
            << reopened << " reopened after the agent closed them): median "
            << took_ms[took_ms.size() / 2] << " ms, slowest " << took_ms.back() << " ms\n";
  EXPECT_LT(took_ms[took_ms.size() / 2], 1000) << "the typical answer";
  EXPECT_TRUE(agent_->running());
}

TEST_F(HttpBodiesTest, ConcurrentBodiesOf60MiBKeepTheAgentsMemoryBounded) {
  ::signal(SIGPIPE, SIG_IGN);
  // The station key exists before the flood (its first use makes it).
  {
    httplib::Client cli("127.0.0.1", kPort);
    auto res = cli.Post("/sign", "{\"payload\": \"x\"}", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
  }
  const size_t start_kib = VmHWMKiB(agent_->pid());
  auto flood = [&](const std::string& path, bool chunked) {
    std::vector<std::thread> clients;
    std::mutex mu;
    std::map<int, int> statuses;
    for (int i = 0; i < 24; ++i)
      clients.emplace_back([&] {
        const int status = SendBigBody(path, 60u << 20, chunked);
        std::lock_guard<std::mutex> l(mu);
        ++statuses[status];
      });
    for (auto& t : clients) t.join();
    std::cout << "24 x 60 MiB " << (chunked ? "chunked" : "with Content-Length") << " to " << path
              << ": statuses";
    for (const auto& [status, n] : statuses) std::cout << " " << status << " x" << n;
    std::cout << "; agent VmHWM " << VmHWMKiB(agent_->pid()) / 1024 << " MiB\n";
    return statuses;
  };
  auto sign = flood("/sign", false);
  EXPECT_GT(sign[413], 0);
  EXPECT_EQ(sign[200], 0);
  sign = flood("/sign", true);
  EXPECT_EQ(sign[200], 0);
  const size_t sign_kib = VmHWMKiB(agent_->pid());
  EXPECT_LT(sign_kib, 1024u * 1024) << "peak resident memory " << sign_kib / 1024 << " MiB";

  // The emission route takes bodies that large: the budget admits a few at a
  // time and answers the others 503.
  auto emit = flood("/api/fiscal/emit", false);
  EXPECT_GT(emit[503], 0);
  const size_t emit_kib = VmHWMKiB(agent_->pid());
  EXPECT_LT(emit_kib, 1024u * 1024) << "peak resident memory " << emit_kib / 1024 << " MiB";
  std::cout << "agent VmHWM: " << start_kib / 1024 << " MiB before, " << sign_kib / 1024
            << " MiB after the floods to /sign, " << emit_kib / 1024
            << " MiB after the flood to /api/fiscal/emit\n";

  httplib::Client cli("127.0.0.1", kPort);
  auto res = cli.Get("/api/fiscal/pending");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace korvana::testing
