/*
 * Reads loosely typed JSON fields, where a number may come as text and a key may be missing, null
 * or empty. The lookups go through get, which answers a shared null instead of failing, and the
 * text and integer readers build on it and on is_unset. Only int_or rejects a value of its own
 * accord.
 */
#include "core/nfe/builders/request_values.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "toolkit/error.h"

namespace korvana::builders {

// Zero, false and empty containers count as unset along with null, but the text "0" counts as set.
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
    default:
      return false;
  }
}

bool has_key(const Json& obj, std::string_view key) {
  return obj.is_object() && obj.find(key) != obj.end();
}

// The reference points into `obj` or to the static null, so `obj` must outlive it.
const Json& get(const Json& obj, std::string_view key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

const Json& object_or_empty(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json& v = get(obj, key);
  // The type is not checked: a non-empty string comes back as it is, and get then finds no keys in
  // it.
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
      // Gives the shortest text that reads back as the same double, whatever the locale: 7.5
      // becomes "7.5".
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
      return std::string(buf, r.ptr);
    }
    default:
      return v.dump();
  }
}

// A key present with null gives "", not the fallback; text_unless_unset gives the fallback there,
// and for 0 too.
std::string text_or(const Json& obj, std::string_view key, const std::string& fallback) {
  return has_key(obj, key) ? as_text(get(obj, key)) : fallback;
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

// Accepts 42, 42.0 and " 42 "; throws for 42.5, "42x" and a null under an existing key.
long long int_or(const Json& obj, std::string_view key, long long fallback) {
  if (!has_key(obj, key)) return fallback;
  const Json& v = get(obj, key);
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Below 1e15 a double holds whole numbers exactly and the cast cannot overflow.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
      return static_cast<long long>(d);
    }
  }
  if (v.is_string()) {
    std::string t = trim(v.get<std::string>());
    long long out = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    if (!t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size()) return out;
  }
  throw nfe::Error("Valor inteiro inválido em '" + std::string(key) + "': " + v.dump());
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// "42" at width 9 becomes "000000042"; longer text is returned uncut.
std::string zfill(const std::string& s, size_t width) {
  if (s.size() >= width) return s;
  return std::string(width - s.size(), '0') + s;
}

}  // namespace korvana::builders
