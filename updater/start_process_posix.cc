#include <spawn.h>
#include <sys/types.h>

#include <string>

#include "updater/start_process.h"

extern char** environ;

namespace updater {

bool start_detached(const char* path) {
  // A path without a slash would be looked up on PATH by some callers; this
  // one always names the file in the working directory.
  std::string file = std::string("./") + path;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  bool ok = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID) == 0;
  pid_t pid = 0;
  char* argv[] = {file.data(), nullptr};
  ok = ok && posix_spawn(&pid, file.c_str(), nullptr, &attr, argv, environ) == 0;
  posix_spawnattr_destroy(&attr);
  return ok;
}

}  // namespace updater
