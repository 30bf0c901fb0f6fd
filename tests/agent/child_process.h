// Child processes for the tests that start the real agent (and the X server,
// tray host or browser around it): started without a shell, in a chosen
// working directory, with a chosen environment and their output in files.
//
// A ChildProcess owns its process: the destructor kills it (SIGKILL) and
// reaps it if it is still running. Not thread-safe; one test thread uses it.
#ifndef KORVANA_TESTS_AGENT_CHILD_PROCESS_H_
#define KORVANA_TESTS_AGENT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace korvana::testing {

struct ChildOptions {
  std::string cwd;                     // "" keeps the test's own
  std::vector<std::string> unset_env;  // names removed from the test's environment
  std::vector<std::string> set_env;    // "NAME=value" added or replaced
  std::string stdout_path;             // "" for /dev/null
  std::string stderr_path;             // "" for /dev/null
  int fd3 = -1;                        // handed to the child as its descriptor 3
  int fd4 = -1;                        // and as its descriptor 4
};

class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH when it has no slash). pid() is -1 when
  // it could not be started.
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void Signal(int sig);

  // Waits up to `seconds` for the process to end. Returns its exit status,
  // or -(signal number) when a signal ended it, or nullopt on time-out.
  std::optional<int> Wait(double seconds);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The agent built beside the tests, started in `cwd` with stdout and stderr
// in cwd/agent.out and cwd/agent.err. Without `display` it runs with no
// DISPLAY or WAYLAND_DISPLAY (no tray).
std::vector<std::string> AgentCommand();
ChildOptions AgentOptions(const std::string& cwd, const std::string& display = "");

// True when something accepts TCP connections on host:port right now.
bool CanConnect(const std::string& host, int port);

// Listens on 127.0.0.1:port as "another program" would, to test the agent
// with its port taken. SO_REUSEADDR lets it bind while the port still holds
// connections of earlier tests in TIME_WAIT. Returns the socket, or -1 with
// the reason in *error.
int HoldPort(int port, std::string* error);

}  // namespace korvana::testing

#endif  // KORVANA_TESTS_AGENT_CHILD_PROCESS_H_
