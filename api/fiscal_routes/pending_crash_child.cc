// Saves pending results in a loop into DIR/pendencias.json, until killed, and
// reports on standard output: "+ID" once the save of ID has returned, and for
// every third save the removal of the one before it, "-ID" before it starts
// and "xID" once it has returned.
//   pending_crash_child DIR PREFIX
#include <unistd.h>

#include <cstdio>
#include <string>

#include "api/fiscal_routes/pending_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: %s DIR PREFIXO\n", argv[0]);
    return 2;
  }
  using korvana::Json;
  auto report = [](std::string line) {
    line += '\n';
    return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  korvana::fiscal_routes::PendingStore store(korvana::Env::Default(),
                                             std::string(argv[1]) + "/pendencias.json");
  for (long i = 0;; ++i) {
    std::string id = std::string(argv[2]) + "-" + std::to_string(i);
    Json result = {{"status", "authorized"},
                   {"accessKey", "35240111222333000181650010000000011000000010"},
                   {"xmlBase64", std::string(300, 'A')},
                   {"sefaz", {{"cStat", 100}, {"message", "Autorização concedida " + id}}}};
    store.salvar_pendencia(id, result);
    if (!report("+" + id)) return 1;
    if (i % 3 == 2) {
      std::string previous = std::string(argv[2]) + "-" + std::to_string(i - 1);
      if (!report("-" + previous)) return 1;
      store.remover_pendencia(previous);
      if (!report("x" + previous)) return 1;
    }
  }
}
