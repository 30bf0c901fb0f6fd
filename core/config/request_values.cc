/*
 * Classifies and converts loosely typed JSON fields. The text readers look values up through get,
 * which turns a non-object or a missing key into a null reference, so they differ mainly in which
 * values make them fall back. int_value answers nullopt for what it cannot read exactly, and
 * int_or turns that into an exception.
 */
#include "core/config/request_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "toolkit/error.h"
#include "toolkit/texto_nfe.h"

namespace korvana {

bool is_unset(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return v.get<double>() == 0.0;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return v.empty();
    // The remaining kinds, binary and discarded, count as set.
    default:
      return false;
  }
}

bool is_unset_at(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return true;
  const auto it = obj.find(key);
  return it == obj.end() || is_unset(*it);
}

bool has_key(const Json& obj, std::string_view key) {
  return obj.is_object() && obj.find(key) != obj.end();
}

const Json& get(const Json& obj, std::string_view key) {
  // Static because a reference is returned: a local null would be gone before the caller could
  // read it.
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

const Json& object_or_empty(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json& v = get(obj, key);
  // A set value of another kind, such as the text "x", comes back as it is, so callers cannot
  // count on an object here.
  return is_unset(v) ? kEmpty : v;
}

std::string as_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      char buf[64];
      // Without a format argument to_chars picks the shorter of fixed and scientific notation:
      // 24.0 gives "24", 1e16 gives "1e+16". The shortest form of a double fits well within 64
      // bytes.
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
      return std::string(buf, r.ptr);
    }
    default:
      return v.dump();
  }
}

std::string text_or(const Json& obj, std::string_view key, const std::string& fallback) {
  // has_key is asked first because get gives null both for a missing key and for a stored null,
  // and only the missing key takes the fallback.
  return has_key(obj, key) ? as_text(get(obj, key)) : fallback;
}

std::string text_unless_null(const Json& obj, std::string_view key, const std::string& fallback) {
  const Json& v = get(obj, key);
  return v.is_null() ? fallback : as_text(v);
}

std::string text_unless_unset(const Json& obj, std::string_view key, const std::string& fallback) {
  const Json& v = get(obj, key);
  return is_unset(v) ? fallback : as_text(v);
}

std::optional<std::string> text_if_set(const Json& obj, std::string_view key) {
  const Json& v = get(obj, key);
  if (is_unset(v)) return std::nullopt;
  return as_text(v);
}

std::optional<long long> int_value(const Json& value) {
  // is_number_integer is also true for unsigned values, which need the range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return {};
    return static_cast<long long>(u);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound stays under 2^63, about 9.22e18, because casting a double outside the range of
    // long long is undefined.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e18) return {};
    return static_cast<long long>(d);
  }
  if (!value.is_string()) return {};
  const std::string text = nfe::Aparar(value.get_ref<const std::string&>());
  size_t i = 0;
  bool negative = false;
  // Either sign is consumed, but only '-' sets the flag. A sign with nothing after it is refused
  // on the next line.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return {};
  unsigned long long magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return {};
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tests magnitude * 10 + digit against the maximum without computing it, since the product
    // could overflow. After 922337203685477580, a 7 gives the limit 922337203685477580 and passes;
    // an 8 lowers it to 922337203685477579 and is refused.
    if (magnitude >
        (static_cast<unsigned long long>(std::numeric_limits<long long>::max()) - digit) / 10) {
      return {};
    }
    magnitude = magnitude * 10 + digit;
  }
  const long long v = static_cast<long long>(magnitude);
  // The magnitude never exceeds the largest long long, so the negation cannot overflow.
  return negative ? -v : v;
}

long long int_or(const Json& obj, std::string_view key, long long fallback) {
  if (!has_key(obj, key)) return fallback;
  const Json& v = get(obj, key);
  if (const auto n = int_value(v)) return *n;
  // A stored null also ends here, since the fallback is for an absent key alone.
  throw nfe::Error("O campo '" + std::string(key) + "' não é um número inteiro: " + v.dump());
}

}  // namespace korvana
