// The agent process's dealings with its operating system at start and stop,
// behind one small interface with one implementation per system
// (platform_posix.cc, platform_win.cc).
//
// Threads: start() once on the main thread before any other thread exists;
// port_taken() from any thread; wait_forever() blocks the calling thread.
#ifndef KORVANA_MAIN_PLATFORM_H_
#define KORVANA_MAIN_PLATFORM_H_

namespace korvana::platform {

// Process-wide set-up: the socket library where the system needs one
// (Winsock), and the stop requests of the system (SIGINT and SIGTERM on
// POSIX; Ctrl+C, closing the console, log-off and shut-down on Windows), each
// of which ends the process at once with status 0, as "Sair" does. Every
// result the agent keeps is on disk before it is answered, so nothing is lost.
void start();

// True when a program already accepts connections on 127.0.0.1:port. Binding
// itself fails for a second agent on both systems (SO_REUSEADDR only on POSIX,
// an exclusive socket, SO_EXCLUSIVEADDRUSE, on Windows); the probe, the same
// on both, lets start-up know before it binds or removes the certificate
// copies a running agent may be using.
bool port_taken(int port);

// How an operator stops an agent that has no tray icon, for the log.
const char* stop_hint();

// Blocks the calling thread until the process ends.
[[noreturn]] void wait_forever();

}  // namespace korvana::platform

#endif  // KORVANA_MAIN_PLATFORM_H_
