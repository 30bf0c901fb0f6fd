// Readers of request and company values, the one set every part of the
// agent reads its JSON inputs with: *unset* (absent, null, false, zero,
// empty text, empty list or empty object), *as text* (the integer 1 and the
// text "1" both give "1") and *as a whole number*.
//
// Pure functions over JSON values the caller owns; results are copies (or
// references into the caller's value, or to immutable statics, for get and
// object_or_empty), valid while that value lives. Safe from any thread.
#ifndef KORVANA_CORE_CONFIG_REQUEST_VALUES_H_
#define KORVANA_CORE_CONFIG_REQUEST_VALUES_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/config/json.h"

namespace korvana {

// Whether a value is unset. A text made only of white space is set.
bool is_unset(const Json& value);
// Whether obj[key] is unset; true when `obj` is no object or lacks the key.
bool is_unset_at(const Json& obj, std::string_view key);
// Whether `obj` is an object holding `key`, whatever its value.
bool has_key(const Json& obj, std::string_view key);
// obj[key], or null when `obj` is no object or lacks the key.
const Json& get(const Json& obj, std::string_view key);
// obj[key] when it is set, else an empty object (for nested objects).
const Json& object_or_empty(const Json& obj, std::string_view key);

// The plain text form: texts as they are, whole numbers by their digits
// (24.0 gives "24"), other numbers in their shortest round-trip form,
// booleans "true"/"false" (JSON's spelling), null "", lists and objects in
// their compact JSON form.
std::string as_text(const Json& value);
// obj[key] as text; `fallback` when the key is absent (null gives "").
std::string text_or(const Json& obj, std::string_view key, const std::string& fallback);
// obj[key] as text; `fallback` when the key is absent or null.
std::string text_unless_null(const Json& obj, std::string_view key,
                             const std::string& fallback = "");
// obj[key] as text; `fallback` when the value is unset.
std::string text_unless_unset(const Json& obj, std::string_view key, const std::string& fallback);
// obj[key] as text when set, nullopt otherwise.
std::optional<std::string> text_if_set(const Json& obj, std::string_view key);

// A whole number: a JSON integer, a JSON number with no fraction, or a text
// of decimal digits with an optional sign and white space around it.
// Nothing for anything else (booleans included) and outside the 64-bit range.
std::optional<long long> int_value(const Json& value);
// obj[key] as a whole number (int_value); `fallback` when absent. Anything
// else throws nfe::Error "O campo '<key>' não é um número inteiro: <value>".
long long int_or(const Json& obj, std::string_view key, long long fallback);

}  // namespace korvana

#endif  // KORVANA_CORE_CONFIG_REQUEST_VALUES_H_
