// Fuzz target of the decimal text parser: any text either reads as a Decimal
// or throws nfe::Error; what reads writes back to a text that reads as the
// same value, and rounding to two places stays within half a cent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "toolkit/decimal.h"
#include "toolkit/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nfe::Decimal d;
  try {
    d = nfe::Decimal::Parse(text);
  } catch (const nfe::Error&) {
    return 0;
  }
  if (nfe::Decimal::Parse(d.ToString()) != d) __builtin_trap();
  try {
    const nfe::Decimal r = d.Round(2);
    if (r.scale() != 2) __builtin_trap();
    nfe::Decimal diff = r - d;
    if (diff.Sign() < 0) diff = -diff;
    if (diff > nfe::Decimal::Parse("0.005")) __builtin_trap();
    (void)r.ToString(2);
    (void)d.ToDouble();
  } catch (const nfe::Error&) {
    // A value whose rounding does not fit the coefficient is refused, not wrong.
  }
  return 0;
}
