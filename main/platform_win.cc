// The agent process on Windows: Winsock for the whole process, and the
// console's stop events (Ctrl+C, Ctrl+Break, closing the console, log-off,
// shut-down) end it at once with status 0. A GUI agent has no console; the
// tray window handles WM_ENDSESSION the same way (tray_win.cc).
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>

#include "main/platform.h"

namespace korvana::platform {
namespace {

BOOL WINAPI on_console_event(DWORD) {
  std::_Exit(0);
  return TRUE;
}

}  // namespace

void start() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool port_taken(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  closesocket(s);
  return taken;
}

const char* stop_hint() { return "Ctrl+C ou pelo Gerenciador de Tarefas"; }

void wait_forever() {
  for (;;) Sleep(INFINITE);
}

}  // namespace korvana::platform
