/*
 * Reads JSON amounts as exact decimals by way of text: decimal_text gives the digits, D_ate parses
 * and limits the places, and D fixes them at two.
 */
#include "core/nfe/registros/money.h"

#include <charconv>
#include <cmath>

#include "toolkit/error.h"

namespace korvana::registros {

std::string decimal_text(const Json& value) {
  if (value.is_null()) return "0";
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 0.1 gives "0.1" and no binary tail.
    auto res = std::to_chars(buf, buf + sizeof buf, value.get<double>());
    return std::string(buf, res.ptr);
  }
  if (value.is_string()) return value.get<std::string>();
  throw nfe::Error("Valor decimal inválido: " + value.dump());
}

nfe::Decimal D_ate(const Json& value, int max_places) {
  if (value.is_null()) return nfe::Decimal(0).Round(2);
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    throw nfe::Error("Valor decimal inválido: número não finito");
  }
  const nfe::Decimal d = nfe::Decimal::Parse(decimal_text(value));
  // With max_places 4, 2.5 stays 2.5 and 1.23456 becomes 1.2346.
  return d.scale() > max_places ? d.Round(max_places) : d;
}

nfe::Decimal D(const Json& value) { return D_ate(value, 2).Round(2); }

}  // namespace korvana::registros
