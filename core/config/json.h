// The JSON value type passed between the HTTP layer, the routes, the service
// and the builders, and the one text form the agent writes to its own files.
//
// Json keeps object members in insertion order, so answers and stored records
// come out in the order they were built. Plain values: no sharing, the usual
// rules for std containers apply across threads.
#ifndef KORVANA_CORE_CONFIG_JSON_H_
#define KORVANA_CORE_CONFIG_JSON_H_

#include <string>

#include <nlohmann/json.hpp>

namespace korvana {

using Json = nlohmann::ordered_json;

// The single-line form: ", " between members and items, ": " after keys, no
// indentation, every character outside ASCII as a \uXXXX escape (UTF-16
// surrogate pairs above U+FFFF), so the text is plain ASCII. Doubles are
// written in their shortest round-trip form ("0.1", "1.0", "1e+16").
// Each byte of a string that does not start well-formed UTF-8 is written
// as U+FFFD (nfe::DecodificarUtf8 decides).
std::string dumps_ascii(const Json& value);

// The deepest nesting of arrays and objects in a JSON text ("1" is 0, "[[]]"
// is 2), counted without parsing and without recursion; brackets inside
// strings do not count. For refusing deep input before it is parsed.
size_t json_nesting_depth(std::string_view text);

}  // namespace korvana

#endif  // KORVANA_CORE_CONFIG_JSON_H_
