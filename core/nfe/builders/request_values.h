// Readers of request and record values by the builder's rules: *unset*
// (absent, null, false, zero, empty text, empty list or empty object),
// *as text* (the integer 1 and the text "1" both give "1") and *trimmed*.
//
// Pure functions over JSON values; safe from any thread.
#ifndef KORVANA_CORE_NFE_BUILDERS_REQUEST_VALUES_H_
#define KORVANA_CORE_NFE_BUILDERS_REQUEST_VALUES_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/config/json.h"

namespace korvana::builders {

// Whether a value is unset. A text made only of whitespace is set.
bool is_unset(const Json& value);
// Whether `obj` is an object holding `key`, whatever its value.
bool has_key(const Json& obj, std::string_view key);
// obj[key], or null when `obj` is no object or lacks the key.
const Json& get(const Json& obj, std::string_view key);
// obj[key] when it is set, else an empty object (for nested objects).
const Json& object_or_empty(const Json& obj, std::string_view key);

// The plain text form: texts as they are, integers by their digits, other
// numbers in their shortest form, booleans "true"/"false", null "".
std::string as_text(const Json& value);
// obj[key] as text; `fallback` when the key is absent.
std::string text_or(const Json& obj, std::string_view key, const std::string& fallback);
// obj[key] as text; `fallback` when the value is unset.
std::string text_unless_unset(const Json& obj, std::string_view key, const std::string& fallback);
// obj[key] as text when set, nullopt otherwise.
std::optional<std::string> text_if_set(const Json& obj, std::string_view key);
// obj[key] as an integer (a text holding an integer is accepted); `fallback`
// when absent. Anything else throws nfe::Error naming the key.
long long int_or(const Json& obj, std::string_view key, long long fallback);

std::string trim(std::string_view s);
// `s` zero-padded on the left to `width` characters (longer texts unchanged).
std::string zfill(const std::string& s, size_t width);

}  // namespace korvana::builders

#endif  // KORVANA_CORE_NFE_BUILDERS_REQUEST_VALUES_H_
