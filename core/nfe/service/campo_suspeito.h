// Finding, in the text of a document SEFAZ refused for its schema, the
// element the validator's message most likely speaks of: the rules by value,
// by column and the content rule that decifrar_erro_schema (erro_schema.h)
// applies in turn.
//
// Each scans the document text forward only, so each runs in time linear in
// the sizes of its inputs whatever they hold, with bounded stack. The text is
// valid UTF-8 (the caller checks); columns count characters, not bytes.
//
// Pure functions of their arguments; safe from any number of threads.
#ifndef KORVANA_CORE_NFE_SERVICE_CAMPO_SUSPEITO_H_
#define KORVANA_CORE_NFE_SERVICE_CAMPO_SUSPEITO_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::service {

// Rule "by value": among the elements whose whole content is `value`
// ("<" name, anything but ">", ">", value, "</" name ">"; matches taken left
// to right without overlap), the name of the one whose "<" lies nearest to
// the character `column`; the first of equally near ones.
std::optional<std::string> tag_by_value(std::string_view doc, std::string_view value,
                                        uint64_t column);

// Rule "by column": the name of the last opening tag ("<" name, anything but
// ">" and "/", ">"; matches taken left to right without overlap) that lies
// wholly within the first `chars` characters of `doc`.
std::optional<std::string> last_opening_tag(std::string_view doc, uint64_t chars);

// Content rule: at the first "<" tag (anything but ">") ">" that is followed,
// on the same line, by "</" tag ">", the shortest text between the two.
std::optional<std::string> content_of(std::string_view doc, std::string_view tag);

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_CAMPO_SUSPEITO_H_
