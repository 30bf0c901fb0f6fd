/*
 * Starts programs with posix_spawn and follows them by polling waitpid. The constructor turns the
 * options into file actions, an environment and signal settings, and keeps the pid if the start
 * worked. Everything after that goes through Wait, which collects the exit status once and stores
 * it; running(), Signal and the destructor rely on that stored status to know whether the pid is
 * still theirs. The remaining functions prepare the agent's command and options and probe or
 * occupy a TCP port.
 */
#include "tests/agent/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/testing.h"

extern char** environ;

namespace korvana::testing {
namespace {

std::vector<std::string> Environment(const ChildOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : o.unset_env) drop = drop || u == name;
    // An inherited entry is dropped when its name is set again, so each replaced name appears
    // once. With "DISPLAY=:5" in set_env, an inherited "DISPLAY=:0" goes and the new entry is
    // appended below.
    for (const auto& s : o.set_env) drop = drop || s.substr(0, s.find('=')) == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& s : o.set_env) env.push_back(s);
  return env;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& o) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they are added, so relative output paths further down are
  // resolved in the new working directory.
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1,
                                   o.stdout_path.empty() ? "/dev/null" : o.stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2,
                                   o.stderr_path.empty() ? "/dev/null" : o.stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o.fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, o.fd3, 3);
  if (o.fd4 >= 0) posix_spawn_file_actions_adddup2(&fa, o.fd4, 4);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = Environment(o);
  std::vector<char*> envp;
  // envp holds pointers into the strings of env, which therefore has to stay unchanged until the
  // spawn. Both arrays end in a null pointer, as exec expects.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and the default set given above are ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  // On failure pid_ stays -1, which makes the other methods do nothing.
  if (::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

ChildProcess::~ChildProcess() {
  // Once the status is collected, the system may give the pid to another process, so no signal is
  // sent after that.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(10);
  }
}

// A wait of zero seconds is a single poll. It also reaps a process that has just ended and stores
// its status.
bool ChildProcess::running() { return pid_ > 0 && !Wait(0); }

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(double seconds) {
  // A process can be reaped only once, so later calls return the stored status.
  if (status_ || pid_ <= 0) return status_;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with code 3 gives 3; an end by SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    // The deadline is tested after the poll, so even a wait of 0 seconds looks once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> AgentCommand() { return {BinaryPath("Korvana")}; }

ChildOptions AgentOptions(const std::string& cwd, const std::string& display) {
  ChildOptions o;
  o.cwd = cwd;
  o.stdout_path = cwd + "/agent.out";
  o.stderr_path = cwd + "/agent.err";
  o.unset_env = {"WAYLAND_DISPLAY", "DISPLAY"};
  if (!display.empty()) o.set_env = {"DISPLAY=" + display};
  return o;
}

bool CanConnect(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int HoldPort(int port, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    // The text is taken before close(), which could change errno.
    if (error) *error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace korvana::testing
