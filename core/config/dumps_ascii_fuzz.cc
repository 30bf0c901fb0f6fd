// Fuzz target of the agent's JSON text form: any JSON the HTTP layer accepts
// (well-formed, nested at most 64 levels) is written by dumps_ascii as plain
// ASCII that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (korvana::json_nesting_depth(text) > 64) return 0;
  const korvana::Json value = korvana::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  const std::string out = korvana::dumps_ascii(value);
  for (unsigned char c : out)
    if (c >= 0x80) __builtin_trap();
  const korvana::Json back = korvana::Json::parse(out, nullptr, false);
  if (back.is_discarded() || back != value) __builtin_trap();
  return 0;
}
