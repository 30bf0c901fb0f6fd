// Fuzz target of the Base64 decoder: any input either decodes or throws
// nfe::Error, and what decodes re-encodes to a text that decodes the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "toolkit/base64.h"
#include "toolkit/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  try {
    bytes = nfe::Base64Decode(text);
  } catch (const nfe::Error&) {
    return 0;
  }
  if (bytes.size() > size) __builtin_trap();
  if (nfe::Base64Decode(nfe::Base64Encode(bytes)) != bytes) __builtin_trap();
  return 0;
}
