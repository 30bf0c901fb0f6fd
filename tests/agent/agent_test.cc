// The real agent binary on 127.0.0.1:4321: where it listens, the HTTP rules
// every route relies on, and how it starts and ends without a display.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "core/config/json.h"
#include "tests/agent/child_process.h"
#include "tests/testing.h"

namespace korvana::testing {
namespace {

constexpr int kPort = 4321;

// Paths of everything below `dir`, at any depth, relative to it. The iterator's order is
// unspecified, so they are sorted to be compared with a literal list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> all;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    all.push_back(std::filesystem::relative(e.path(), dir).string());
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Waits until `path` contains `needle`.
bool WaitForText(const std::string& path, const std::string& needle, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // The child may not have created the file yet, so a missing file counts as text that has not
    // arrived.
    if (std::filesystem::exists(path) && ReadFile(path).find(needle) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another listener on the port would satisfy WaitForPort below, and the tests would then talk
    // to the wrong program.
    ASSERT_FALSE(CanConnect("127.0.0.1", kPort))
        << "something else already listens on 127.0.0.1:" << kPort;
    agent_ = std::make_unique<ChildProcess>(AgentCommand(), AgentOptions(dir_.path()));
    ASSERT_GT(agent_->pid(), 0);
    ASSERT_TRUE(WaitForPort(kPort, 20)) << ReadFile(dir_ / "agent.err");
  }
  void TearDown() override {
    // A test that has already ended the agent leaves nothing to do here. For the others, the clean
    // exit on SIGTERM is one more check.
    if (!agent_ || !agent_->running()) return;
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(10), 0);
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", kPort);
    c.set_read_timeout(10, 0);
    return c;
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(AgentTest, ListensOnTheLoopbackAddressOnly) {
  EXPECT_TRUE(CanConnect("127.0.0.1", kPort));
  EXPECT_FALSE(CanConnect("127.0.0.2", kPort));  // another loopback address
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  int others = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) == 0) continue;
    ++others;
    EXPECT_FALSE(CanConnect(text, kPort)) << "reachable on " << i->ifa_name << " " << text;
  }
  ::freeifaddrs(list);
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(kPort);
  v6.sin6_addr = in6addr_loopback;
  // On a machine without IPv6, socket() gives -1 and connect fails on it, so the check holds there
  // too.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6), 0) << "reachable on ::1";
  ::close(fd);
  // Recorded because with 0 such interfaces the loop above has proved nothing about outside
  // addresses.
  RecordProperty("other_ipv4_interfaces", others);
}

TEST_F(AgentTest, FiscalRoutesRefuseBodiesThatAreNotJsonWithNoEffect) {
  const char* paths[] = {"/api/fiscal/init",         "/api/fiscal/pending/ack",
                         "/api/fiscal/emit",         "/api/fiscal/transmit",
                         "/api/fiscal/cce",          "/api/fiscal/cancel",
                         "/api/fiscal/inutilization"};
  // Well-formed JSON that names a company, so the 415 can come only from the text/plain type. Its
  // first half, sent as application/json, is cut off in the middle and must give 400 instead.
  const std::string body =
      R"({"companies": [{"companyId": "X"}], "companyId": "X", "documentId": "d"})";
  for (const char* path : paths) {
    auto res = Client().Post(path, body, "text/plain");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 415) << path;
    res = Client().Post(path, body.substr(0, body.size() / 2), "application/json");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 400) << path;
    EXPECT_EQ(res->body.find("\"status\""), std::string::npos) << path << ": " << res->body;
  }
  // Nothing registered, nothing written.
  auto res = Client().Post("/api/fiscal/init", "{}", "application/json");
  ASSERT_TRUE(res);
  // An empty object registers no company, so the count of 0 shows that none of the refused bodies
  // left one behind.
  EXPECT_EQ(Json::parse(res->body)["message"], "Estação pronta. 0 empresas carregadas.");
  // The listing is recursive, so this also requires the logs directory to be empty. The two agent
  // files are the child's redirected output.
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{"agent.err", "agent.out", "logs"}));
}

TEST_F(AgentTest, UnknownPathsAre404AndWrongMethods405) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/api/fiscal/emit", 405},
      {"GET", "/api/fiscal/init", 405},
      {"GET", "/api/fiscal/pending/ack", 405},
      {"POST", "/api/fiscal/pending", 405},
      {"GET", "/nada", 404},
      {"GET", "/api/fiscal", 404},
      {"POST", "/api/fiscal/nada", 404},
  };
  // A known path with the wrong method must give 405, and an unknown path 404, whichever method is
  // used. "/api/fiscal" is a prefix of real routes but not a route itself.
  for (const auto& c : cases) {
    auto res = std::string(c.method) == "GET" ? Client().Get(c.path)
                                              : Client().Post(c.path, "{}", "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
  }
}

TEST_F(AgentTest, WithoutADisplayWarnsOnceLogsInTheAgentsFormAndEndsWithZeroOnSigint) {
  // The port can open before the warning is written, so the test waits for the text before it
  // reads the file.
  ASSERT_TRUE(WaitForText(dir_ / "agent.err", "WARNING", 10));
  std::string err = ReadFile(dir_ / "agent.err");
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|WARNING|ERROR) - .+)");
  int warnings = 0;
  for (const auto& l : Lines(err)) {
    // regex_match needs the whole line to fit, so stray output from a library on stderr fails the
    // test as well.
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    warnings += l.find(" - WARNING - ") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1) << err;
  // Once Wait has collected the exit status, TearDown sees the agent as ended and sends no
  // SIGTERM.
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(10), 0);
}

TEST(AgentStart, WithThePortTakenTheAgentReportsItAndKeepsRunning) {
  std::string why;
  // The port is taken before the agent starts, so its own attempt to listen has to fail. That is
  // also why this test does not use the fixture, whose SetUp requires a free port.
  int holder = HoldPort(kPort, &why);
  ASSERT_GE(holder, 0) << "127.0.0.1:" << kPort << " cannot be taken: " << why;

  TempDir dir;
  ChildProcess agent(AgentCommand(), AgentOptions(dir.path()));
  ASSERT_TRUE(WaitForText(dir / "agent.err", " - ERROR - ", 10)) << ReadFile(dir / "agent.err");
  EXPECT_NE(ReadFile(dir / "agent.err").find("4321"), std::string::npos);
  // An agent that gave up after logging the error would need a moment to exit; the pause lets that
  // show before running() is asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(agent.running());
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10), 0);
  ::close(holder);
}

TEST(AgentStart, ALogsDirectoryThatCannotBeMadeEndsStartUp) {
  ASSERT_FALSE(CanConnect("127.0.0.1", kPort));
  TempDir dir;
  // A regular file with this name makes it impossible to create the directory.
  WriteFile(dir / "logs", "a file where the directory should be");
  ChildProcess agent(AgentCommand(), AgentOptions(dir.path()));
  auto status = agent.Wait(10);
  // Tests that a status arrived, not its value: nullopt would mean the agent was still running
  // after 10 seconds.
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  std::string err = ReadFile(dir / "agent.err");
  EXPECT_NE(err.find(" - ERROR - "), std::string::npos) << err;
  EXPECT_NE(err.find("logs"), std::string::npos) << err;
  EXPECT_FALSE(CanConnect("127.0.0.1", kPort));
}

}  // namespace
}  // namespace korvana::testing
