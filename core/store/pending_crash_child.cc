// Saves pending results in a loop into DIR/pendencias.json (and its journal),
// each with its archive file DIR/xmls/ID.xml, until killed, and reports on
// standard output: "+ID" once the save of ID has returned, and for every
// third save the removal of the one before it, "-ID" before it starts and
// "xID" once it has returned. The snapshot is rewritten COMPACT_MS after
// changes, so kills also land while it is being rewritten.
//   pending_crash_child DIR PREFIX COMPACT_MS
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/store/pending_store.h"
#include "tests/test_company.h"
#include "toolkit/base64.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "uso: %s DIR PREFIXO COMPACTAR_MS\n", argv[0]);
    return 2;
  }
  using korvana::Json;
  auto report = [](std::string line) {
    line += '\n';
    return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  const std::string dir = argv[1];
  korvana::store::PendingStore store(
      korvana::Env::Default(), dir + "/pendencias.json",
      {std::chrono::milliseconds(std::stol(argv[3]))});
  for (long i = 0;; ++i) {
    std::string id = std::string(argv[2]) + "-" + std::to_string(i);
    const std::string xml = "<nfeProc><id>" + id + "</id>" + std::string(300, 'x') + "</nfeProc>";
    Json result = {{"status", "authorized"},
                   {"accessKey", korvana::testing::kChaveNfce},
                   {"xmlBase64", nfe::Base64Encode(xml)},
                   {"sefaz", {{"cStat", 100}, {"message", "Autorização concedida " + id}}}};
    korvana::store::ArquivoXml arquivo{dir + "/xmls/" + id + ".xml", xml};
    if (!store.salvar_pendencia(id, result, arquivo).ok()) return 1;
    if (!report("+" + id)) return 1;
    if (i % 3 == 2) {
      std::string previous = std::string(argv[2]) + "-" + std::to_string(i - 1);
      if (!report("-" + previous)) return 1;
      if (!store.remover_pendencia(previous).ok()) return 1;
      if (!report("x" + previous)) return 1;
    }
  }
}
