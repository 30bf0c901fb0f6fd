// The agent process on POSIX systems: SIGINT and SIGTERM end it at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "main/platform.h"

namespace korvana::platform {
namespace {

void end_now(int) { ::_exit(0); }

}  // namespace

void start() {
  struct sigaction sa = {};
  sa.sa_handler = end_now;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// The HTTP layer's socket sets SO_REUSEADDR only (no SO_REUSEPORT), so on
// Linux binding fails anyway while another socket listens on the port; the
// probe tells start-up before it binds, and before it removes certificate
// copies that a running agent may still be using.
bool port_taken(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return taken;
}

const char* stop_hint() { return "SIGINT ou SIGTERM"; }

void wait_forever() {
  for (;;) ::pause();
}

}  // namespace korvana::platform
