// The agent's command-line options that do a job and exit instead of
// starting the agent:
//
//   Korvana --allow-origin ORIGIN   adds ORIGIN to the station's authorized
//                                   web origins (allowed_origins.txt of the
//                                   working directory)
//   Korvana --deny-origin ORIGIN    removes it
//
// Without them the agent starts as usual.
#ifndef KORVANA_MAIN_COMMAND_LINE_H_
#define KORVANA_MAIN_COMMAND_LINE_H_

#include <optional>

namespace korvana {

// The exit status when the command line asked for one of the jobs above
// (done, with a line on standard output or standard error); nothing when the
// agent should start.
std::optional<int> run_command_line(int argc, char** argv);

}  // namespace korvana

#endif  // KORVANA_MAIN_COMMAND_LINE_H_
