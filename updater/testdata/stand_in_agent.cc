// A stand-in for the agent, started by the updater in tests: it records which
// build it is and whether it runs in a session of its own, in "marker.txt" in
// its working directory, then ends.
#include <unistd.h>

#include <cstdio>

int main() {
  std::FILE* f = std::fopen("marker.txt.tmp", "w");
  if (!f) return 1;
  std::fprintf(f, "%s %d", STAND_IN_NAME, getsid(0) == getpid() ? 1 : 0);
  std::fclose(f);
  return std::rename("marker.txt.tmp", "marker.txt") == 0 ? 0 : 1;
}
