/*
 * Handles the origin options ahead of start-up: a recognised option edits the origins file and
 * yields an exit status, while other arguments yield nullopt and main() goes on.
 */
#include "main/command_line.h"

#include <cstdio>
#include <string>

#include "core/http/origins.h"
#include "port/env.h"

namespace korvana {

std::optional<int> run_command_line(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string option = argv[1];
  const bool allow = option == "--allow-origin";
  if (!allow && option != "--deny-origin") return std::nullopt;
  if (argc != 3) {
    std::fprintf(stderr, "Uso: Korvana %s ORIGEM (ex.: https://pdv.exemplo.com.br)\n",
                 option.c_str());
    return 2;
  }
  const auto origin = http::normalize_origin(argv[2]);
  Status s = http::edit_origins_file(Env::Default(), http::kOriginsFile, argv[2], allow);
  if (!s.ok()) {
    std::fprintf(stderr, "Korvana: %s\n", s.message().c_str());
    // 1 means a valid origin whose edit failed; 2 means the argument did not normalize.
    return origin ? 1 : 2;
  }
  std::printf("%s %s em %s\n", origin->c_str(), allow ? "autorizada" : "removida",
              http::kOriginsFile);
  return 0;
}

}  // namespace korvana
