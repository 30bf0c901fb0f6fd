// Printing facilities on POSIX systems: commands through posix_spawn and
// writes to character devices. The Windows spooler functions are absent here.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <cstring>
#include <string>

#include "modules/printer/print_os.h"
#include "port/fd_posix.h"

extern char** environ;

namespace korvana::printer::os {
namespace {

constexpr size_t kMaxOutput = 4u << 20;

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Character devices a receipt printer shows up as: parallel (lp, major 6),
// USB printer class (usb/lp, major 180 minors 0-15), serial ports (ttyS:
// major 4 from minor 64; the virtual consoles below are not printers),
// USB serial (ttyUSB 188, ttyACM 166) and Bluetooth serial (rfcomm 216).
// Pseudo-terminals, consoles, memory, disk-control and other devices are
// never written, whatever path a request names.
bool is_printer_device(const struct stat& st) {
  if (!S_ISCHR(st.st_mode)) return false;
#ifdef __linux__
  const unsigned m = major(st.st_rdev), n = minor(st.st_rdev);
  return m == 6 || (m == 180 && n < 16) || (m == 4 && n >= 64) || m == 188 || m == 166 ||
         m == 216;
#else
  return true;
#endif
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

CommandOutcome run_command(const std::vector<std::string>& argv, bool capture_output) {
  CommandOutcome r;
  if (argv.empty()) {
    r.error = "comando vazio";
    return r;
  }
  int out[2] = {-1, -1};
  if (capture_output && ::pipe2(out, O_CLOEXEC) != 0) {
    r.error = errno_text("pipe", errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture_output) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (capture_output) ::close(out[1]);
  if (rc != 0) {
    if (capture_output) ::close(out[0]);
    r.error = errno_text("não foi possível executar " + argv[0], rc);
    return r;
  }
  r.started = true;
  if (capture_output) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (r.output.size() < kMaxOutput) r.output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
  }
  r.exit_code = wait_for(pid);
  return r;
}

DeviceCheck check_device(const std::string& path, std::string* why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *why = errno_text(path, errno);
    return DeviceCheck::kUnreadable;
  }
  if (is_printer_device(st)) return DeviceCheck::kPrinter;
  *why = path + " não é um dispositivo de impressora";
  return DeviceCheck::kNotAPrinter;
}

std::string write_to_device(const std::string& path, std::string_view bytes) {
  // Checked before opening (opening some devices already acts on them), and
  // again on the open descriptor in case the path changed in between.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return errno_text(path, errno);
  const std::string refused = path + " não é um dispositivo de impressora";
  if (!is_printer_device(before)) return refused;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno_text(path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !is_printer_device(st) || st.st_rdev != before.st_rdev) {
    ::close(fd);
    return refused;
  }
  if (const int err = port::WriteAll(fd, bytes); err != 0) {
    ::close(fd);
    return errno_text(path, err);
  }
  if (::close(fd) != 0) return errno_text(path, errno);
  return {};
}

std::optional<std::vector<std::string>> spooler_printers() { return std::nullopt; }

std::string spooler_raw_job(const std::string&, const std::string&, std::string_view) {
  return "spooler do Windows indisponível neste sistema";
}

std::string shell_print_to(const std::string&, const std::string&) {
  return "impressão pelo shell do Windows indisponível neste sistema";
}

}  // namespace korvana::printer::os
