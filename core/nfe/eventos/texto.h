// Reading request values as text, the way the event builders and the
// service's pre-flight checks need it.
//
// Pure functions; safe from any thread.
#ifndef KORVANA_CORE_NFE_EVENTOS_TEXTO_H_
#define KORVANA_CORE_NFE_EVENTOS_TEXTO_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/json.h"

namespace korvana::eventos {

// The plain text of a value: a text as it is, an integer by its digits, any
// other number by its shortest round-trip form ("24.0", "1e+16"), true/false
// as "true"/"false", null as "" and objects or lists in their JSON form.
std::string TextoDe(const Json& value);

// The text of obj[key]; `padrao` when obj is not an object or lacks the key
// (or holds null there, when nulo_como_ausente is true).
std::string TextoDoCampo(const Json& obj, std::string_view key, std::string_view padrao = "",
                         bool nulo_como_ausente = true);

// Absent or empty: key missing, or null, false, zero, empty text, empty list
// or empty object. A text of spaces is not empty.
bool AusenteOuVazio(const Json& obj, std::string_view key);
bool Vazio(const Json& value);

// `text` without white space at either end (ASCII and Unicode spaces).
std::string Aparar(std::string_view text);

// Number of characters (Unicode code points) of UTF-8 text.
size_t ContarCaracteres(std::string_view text);

// A whole number: a JSON integer, a JSON number with no fraction, or a text
// of decimal digits with an optional sign and white space around it. Nothing
// for anything else (and for values outside the 64-bit range).
std::optional<long long> NumeroInteiro(const Json& value);

}  // namespace korvana::eventos

#endif  // KORVANA_CORE_NFE_EVENTOS_TEXTO_H_
