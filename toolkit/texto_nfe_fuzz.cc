// Fuzz target of the schema-safe text: whatever the bytes, the result is
// well-formed UTF-8 of characters U+0020-U+00FF, without a space at either
// end, within the length asked for, and cleaning it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "toolkit/texto_nfe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t max = data[0] % 130;  // 0: no limit
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string out = nfe::TextoSeguro(text, max);
  if (!nfe::Utf8Valido(out)) __builtin_trap();
  if (max > 0 && nfe::ContarCaracteres(out) > max) __builtin_trap();
  if (!out.empty() && (out.front() == ' ' || out.back() == ' ')) __builtin_trap();
  char32_t cp;
  for (size_t i = 0; i < out.size();) {
    const size_t len = nfe::DecodificarUtf8(out, i, &cp);
    if (len == 0 || cp < 0x20 || cp > 0xFF || (cp >= 0x7F && cp <= 0xA0)) __builtin_trap();
    i += len;
  }
  if (nfe::TextoSeguro(out, max) != out) __builtin_trap();
  if (nfe::CorrigirUtf8(text).size() < text.size()) __builtin_trap();
  return 0;
}
