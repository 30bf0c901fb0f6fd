// Starting the agent as a process of its own that outlives the updater.
//
// The one operating-system service the updater needs beyond the file system:
// start_process_posix.cc (a new session, so the agent is detached from the
// updater's terminal and process group) and start_process_win.cc (a detached
// process). Stateless; single-threaded use.
#ifndef KORVANA_UPDATER_START_PROCESS_H_
#define KORVANA_UPDATER_START_PROCESS_H_

namespace updater {

// Starts the program file `path` (relative to the working directory, which the
// new process inherits) with no arguments and does not wait for it. False
// when the process could not be started.
bool start_detached(const char* path);

}  // namespace updater

#endif  // KORVANA_UPDATER_START_PROCESS_H_
