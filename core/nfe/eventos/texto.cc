/*
 * Reads loosely typed JSON values as text, as empty or not, and as whole numbers, and trims UTF-8
 * text. TextoDoCampo and AusenteOuVazio look a key up and leave the value to TextoDe and Vazio;
 * NumeroInteiro trims texts with Aparar before parsing them. An unusable number is reported as
 * nullopt, not by an exception.
 */
#include "core/nfe/eventos/texto.h"

#include <cmath>
#include <limits>

#include "toolkit/texto_nfe.h"

namespace korvana::eventos {

std::string TextoDe(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
  return dumps_ascii(value);
}

// With nulo_como_ausente false, a key holding null gives "" and not padrao, because TextoDe turns
// null into an empty text.
std::string TextoDoCampo(const Json& obj, std::string_view key, std::string_view padrao,
                         bool nulo_como_ausente) {
  if (!obj.is_object()) return std::string(padrao);
  const auto it = obj.find(key);
  if (it == obj.end() || (nulo_como_ausente && it->is_null())) return std::string(padrao);
  return TextoDe(*it);
}

// The texts "0" and " " are not empty; the number 0, false, [] and {} are.
bool Vazio(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() == 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.empty();  // list or object
}

bool AusenteOuVazio(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return true;
  const auto it = obj.find(key);
  return it == obj.end() || Vazio(*it);
}

namespace {

// Bytes taken by the white-space character at s[i] (0 when there is none):
// ASCII blanks and controls \t \n \v \f \r, U+001C-U+001F, NEL, no-break
// space and the other Unicode spaces.
size_t EspacoEm(std::string_view s, size_t i) {
  // Reading past the end gives 0, which matches no continuation byte, so a sequence cut off at the
  // end of the text is not taken for a space.
  const auto b = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

bool Continuacao(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string Aparar(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t n = EspacoEm(text, begin);
    if (n == 0) break;
    begin += n;
  }
  // From the end: step back over whole characters.
  size_t end = text.size();
  // Finds the first byte of the last character, then requires the space to fill the whole span.
  // For "a" and a no-break space (C2 A0), start steps from A0 back to C2 and both bytes go at
  // once.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && Continuacao(text[start])) --start;
    if (EspacoEm(text, start) != end - start) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

size_t ContarCaracteres(std::string_view text) { return nfe::ContarCaracteres(text); }

std::optional<long long> NumeroInteiro(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return {};
    return static_cast<long long>(u);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 5.0 is accepted and 1.5 is not. The bound of 9.0e18 lies below the long long maximum of
    // about 9.22e18, so the cast cannot overflow.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e18) return {};
    return static_cast<long long>(d);
  }
  if (!value.is_string()) return {};
  const std::string text = Aparar(value.get_ref<const std::string&>());
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // An empty text or a lone sign holds no digits and is no number.
  if (i == text.size()) return {};
  unsigned long long magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return {};
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tests magnitude * 10 + digit against the maximum without computing it, so nothing overflows.
    // At 922337203685477580 a 7 still fits, giving 9223372036854775807, while an 8 lowers the
    // quotient to 922337203685477579 and is refused.
    if (magnitude >
        (static_cast<unsigned long long>(std::numeric_limits<long long>::max()) - digit) / 10) {
      return {};
    }
    magnitude = magnitude * 10 + digit;
  }
  const long long v = static_cast<long long>(magnitude);
  // The magnitude never exceeds the long long maximum, so negating it cannot overflow; the lowest
  // text accepted is "-9223372036854775807".
  return negative ? -v : v;
}

}  // namespace korvana::eventos
