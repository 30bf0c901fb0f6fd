// Plain POSIX file-descriptor steps that the Env and the agent's own POSIX
// code (printer devices, the update download) share: a write that finishes
// what it starts, and the flush of a directory's entries.
//
// POSIX only (not built on Windows). Plain functions, no state; safe from
// any thread. They neither open nor close the descriptor they are given.
#ifndef KORVANA_PORT_FD_POSIX_H_
#define KORVANA_PORT_FD_POSIX_H_

#include <string>
#include <string_view>

#include "port/status.h"

namespace korvana::port {

// Writes all of `data` to `fd`, again after a short write or an
// interruption (EINTR). Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

// Flushes the entries of directory `dir` (a file created, renamed or removed
// in it) to disk with fsync. An IOError names the directory and the step
// that failed (opening it or flushing it).
Status SyncDir(const std::string& dir);

}  // namespace korvana::port

#endif  // KORVANA_PORT_FD_POSIX_H_
