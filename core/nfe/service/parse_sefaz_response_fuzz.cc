// Fuzz target of the SEFAZ reply reader: the input is a reply, optionally
// followed by a NUL byte and the document that was sent. Whatever comes in,
// the reader returns (never throws) and the failure form is consistent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/nfe/service/resposta_sefaz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view reply = input.substr(0, nul);
  korvana::service::SefazReply r;
  if (nul == std::string_view::npos) {
    r = korvana::service::parse_sefaz_response(reply);
  } else {
    r = korvana::service::parse_sefaz_response(reply, input.substr(nul + 1));
  }
  if (r.raw_xml.empty()) {
    // Only the failure form has no reply text: status 999, the parser's
    // message, no key, no protocol.
    if (r.cStat != "999" || r.chNFe != "" || r.nProt != "" || !r.xMotivo ||
        r.xMotivo->rfind("Erro no parser da resposta SEFAZ: ", 0) != 0) {
      __builtin_trap();
    }
  } else if (r.raw_xml != reply) {
    __builtin_trap();
  }
  return 0;
}
