// Fuzz target of the schema-error explanation: the input is the reason text,
// a NUL byte and the document text. The answer is the reason unchanged, or an
// alert followed by the heading and the reason unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/nfe/service/resposta_sefaz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view motivo = input.substr(0, nul);
  const std::string_view doc = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  const std::string got = korvana::service::decifrar_erro_schema(motivo, doc);
  if (got == motivo) return 0;
  const std::string tail = "\n\n--- Retorno Original SEFAZ ---\n" + std::string(motivo);
  if (got.size() < tail.size() || got.compare(got.size() - tail.size(), tail.size(), tail) != 0) {
    __builtin_trap();
  }
  if (got.rfind("\u26A0\uFE0F Falha de Preenchimento: Verifique ", 0) != 0) __builtin_trap();
  return 0;
}
