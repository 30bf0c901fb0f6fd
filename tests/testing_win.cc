// Test support on Windows: temporary directories, child processes, loopback
// ports.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "port/utf16_win.h"
#include "tests/testing.h"

namespace korvana::testing {
namespace {

// Winsock for the whole test process, started before any test runs.
struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
} g_winsock;

// One argument quoted the way CommandLineToArgvW and the C runtime split it.
std::wstring Quote(const std::wstring& arg) {
  // An empty argument must be quoted too, or it would vanish from the command line and shift those
  // after it.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote, so they are held back until the next character
    // is known. One backslash before a quote becomes three: two for itself and one to escape the
    // quote. Before other characters the count stays as it was.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // Trailing backslashes meet the closing quote, so they are doubled: in "C:\my dir\" the last one
  // would otherwise escape that quote.
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// Reads until the last write end of the pipe is closed, when ReadFile fails. Takes ownership of
// `h` and closes it.
void Drain(HANDLE h, std::string* into) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into->append(buf, n);
  CloseHandle(h);
}

}  // namespace

TempDir::TempDir() {
  // The process id separates test programs running together, and the random number separates
  // directories within one.
  std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() /
             ("korvana-test-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(rng() % 1000000000ULL));
    // Creation fails when the name exists, so success proves that the directory is new and belongs
    // to this object; otherwise another number is tried.
    if (CreateDirectoryW(p.c_str(), nullptr)) {
      path_ = port::Narrow(p.c_str());
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input) {
  CommandResult r;
  // TRUE makes the handles inheritable, which the child needs for its three standard streams.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
  if (!CreatePipe(&in_r, &in_w, &sa, 0)) return r;
  CreatePipe(&out_r, &out_w, &sa, 0);
  CreatePipe(&err_r, &err_w, &sa, 0);
  // The parent's ends must stay out of the child: with a copy of in_w it would never see end of
  // file on its own standard input.
  for (HANDLE h : {in_w, out_r, err_r}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  std::wstring cmd;
  // CreateProcessW takes one string, not a list, so each argument is quoted before joining. It may
  // also modify that buffer, hence the non-const `cmd`.
  for (const auto& a : argv) cmd += (cmd.empty() ? L"" : L" ") + Quote(port::Widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                nullptr, nullptr, &si, &pi);
  // The child has its own copies now. Keeping out_w or err_w open here would leave the Drain
  // threads waiting forever.
  for (HANDLE h : {in_r, out_w, err_w}) CloseHandle(h);
  if (!started) {
    for (HANDLE h : {in_w, out_r, err_r}) CloseHandle(h);
    r.err = "cannot start " + argv[0];
    return r;
  }
  // Both outputs are read while this thread writes the input, so that a full pipe cannot block the
  // child and the parent against each other. Each thread appends to its own string, so no lock is
  // needed.
  std::thread out_thread(Drain, out_r, &r.out);
  std::thread err_thread(Drain, err_r, &r.err);
  DWORD written = 0;
  if (!input.empty())
    ::WriteFile(in_w, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  // Ends the child's input, also when there was none to write; a program reading to end of file
  // would otherwise hang, and the joins with it.
  CloseHandle(in_w);
  // The joins must come before `r` is returned, because the threads write into its strings.
  out_thread.join();
  err_thread.join();
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  r.exit_code = static_cast<int>(code);
  return r;
}

int FreePort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 from the initializer, so the system picks a free port; getsockname then
  // fills it in.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

bool WaitForPort(int port, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt uses a new socket, and the 20 ms pause keeps the wait from spinning while the
    // server starts.
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    int rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    closesocket(s);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> ChromiumCommand(const std::string&) {
  throw std::runtime_error("no browser tests on Windows");
}

}  // namespace korvana::testing
