/*
 * Writes a JSON value as ASCII text in the layout of Python's json.dumps, and measures how deeply
 * a JSON text is nested. The writer walks the value recursively, appending to a single output
 * string, with strings and floating-point numbers handled by their own helpers. The depth scan
 * works on raw text without recursion, so a caller can refuse deep input before parsing it.
 */
#include "core/config/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "toolkit/texto_nfe.h"

namespace korvana {
namespace {

// Four digits are a minimum width, so `cp` must not exceed 0xFFFF; append_string splits larger
// code points first.
void append_escape(std::string& out, unsigned cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", cp);
  out += buf;
}

void append_string(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // DEL (0x7F) is ASCII and needs no escape in JSON, so it is copied as it is; the other
          // control characters must be escaped.
          if (c < 0x20 || c == 0x7F) {
            if (c < 0x20)
              append_escape(out, c);
            else
              out += static_cast<char>(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    // A byte that does not start a well-formed sequence is one U+FFFD.
    char32_t decoded = 0xFFFD;
    const size_t len = nfe::DecodificarUtf8(s, i, &decoded);
    // A length of 0 marks a malformed sequence. Skipping one byte keeps the loop moving and lets
    // decoding resume at the next byte.
    i += len == 0 ? 1 : len;
    unsigned cp = len == 0 ? 0xFFFD : static_cast<unsigned>(decoded);
    // JSON escapes hold 16 bits, so larger code points become a surrogate pair: U+1F600 less
    // 0x10000 is 0xF600, giving d83d and de00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_escape(out, 0xD800 + (cp >> 10));
      append_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_escape(out, cp);
    }
  }
  out += '"';
}

// Shortest round-trip text, laid out the way Python's repr lays out floats:
// positional for exponents from -4 to 15, otherwise d.ddde+XX.
void append_double(std::string& out, double d) {
  // NaN and the infinities must leave early, since their text has no exponent for the code below
  // to parse.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  // Scientific form always yields a mantissa and an exponent, which the rest lays out again: 1500
  // arrives as 1.5e+03, that is digits 15 and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char ch : mant)
    if (ch != '.') digits += ch;
  if (neg) out += '-';
  if (exp >= -5 + 1 && exp < 16) {  // -4 <= exp < 16
    if (exp >= 0) {
      // Digits 15 with exponent 3 get two zeros and become 1500.0. The final .0 keeps the number a
      // float when it is read back.
      if (static_cast<int>(digits.size()) <= exp + 1) {
        out += digits + std::string(exp + 1 - digits.size(), '0') + ".0";
      } else {
        // The point falls inside the digits: 12325 with exponent 2 gives 123.25.
        out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
      }
    } else {
      // Exponent -4 puts three zeros after the point, so digits 15 give 0.00015.
      out += "0." + std::string(-exp - 1, '0') + digits;
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    // The exponent has a sign and at least two digits, as in 1e+16 or 2.5e-07.
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  }
}

// Recurses once per nesting level, so stack use grows with the depth of the value.
void append(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    // Kept apart from the signed case so that values above the int64_t maximum keep their
    // magnitude.
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      append_double(out, v.get<double>());
      break;
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_string(out, it.key());
        out += ": ";
        append(out, it.value());
      }
      out += '}';
      break;
    }
    // Binary and discarded values have no JSON form and are written as null.
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::discarded:
      out += "null";
      break;
  }
}

}  // namespace

size_t json_nesting_depth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the character after a backslash, so an escaped quote does not end the string and
      // brackets inside strings stay uncounted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is ignored, which keeps the unsigned counter from
      // wrapping round. Bracket kinds are not matched, as only the depth matters here.
      --depth;
    }
  }
  return deepest;
}

std::string dumps_ascii(const Json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace korvana
