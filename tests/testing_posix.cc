// Test support on POSIX systems: temporary directories, child processes,
// loopback ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/testing.h"

// POSIX leaves this declaration to the program; it passes the test's own environment on to the
// child.
extern char** environ;

namespace korvana::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, and it
  // creates the directory in the same step so that two tests cannot get the same name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvana-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input) {
  CommandResult r;
  int in[2], out[2], err[2];
  // The result still holds exit_code -1 here, which callers read as "not started".
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Runs in the child after the three dup2 actions. If the child kept its copy of in[1], its
  // standard input would never reach end of file.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
    posix_spawn_file_actions_addclose(&fa, fd);
  // The pointers borrow the strings in `argv`, which outlive the spawn call; the null entry ends
  // the list.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent then gives up the child's pipe ends. If it held on to out[1] or err[1], the reads
  // below would never see end of file and the loop would not finish.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawnp returns the error number itself, so any nonzero value means that there is no
  // child to wait for.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    r.err = "cannot start " + argv[0];
    return r;
  }
  // Feed stdin and drain both outputs without deadlocking.
  size_t written = 0;
  if (input.empty()) {
    ::close(in[1]);
    // -1 marks the pipe as closed, both for the loop condition and for the descriptor comparison
    // below. The child sees end of file at once.
    in[1] = -1;
  } else {
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  // One loop serves all three pipes, because a child blocked on a full output pipe may stop
  // reading its input. It ends when both outputs reached end of file and the input is closed.
  while (out_open || err_open || in[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) break;
    for (int i = 0; i < n; ++i) {
      // Tests for any event, not just POLLIN: a hang-up is reported as POLLHUP, and the read that
      // follows returns 0 and marks that output closed.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        // The pipe is non-blocking and may take only part: if 65536 of 200000 bytes went in, the
        // next round continues at offset 65536.
        ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing is what tells the child that the input is complete. A write error also ends the
        // feeding, while the outputs are still drained.
        if (w < 0 || written == input.size()) {
          ::close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        if (fds[i].fd == out[0])
          out_open = false;
        else
          err_open = false;
      } else {
        (fds[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The wait status packs the exit code with the way the process ended: exit(3) gives 3, death by
  // a signal gives -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port, which getsockname then reads back. The socket is
  // closed before returning so that the caller can bind the number.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool WaitForPort(int port, double seconds) {
  // The steady clock keeps the limit right when the system time is changed. With zero or negative
  // `seconds` no connection is tried.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt needs a new socket, since POSIX leaves a socket's state unspecified after a
    // failed connect.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> ChromiumCommand(const std::string& profile_dir) {
  std::vector<std::string> argv = {"chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile_dir};
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  return argv;
}

}  // namespace korvana::testing
