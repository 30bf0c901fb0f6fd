// Small text steps of the HTTP layer: ASCII case folding (header names,
// media types and hosts compare without case) and trimming the spaces,
// tabs and carriage returns around a header value or a line.
//
// Plain functions over their arguments; safe from any thread.
#ifndef KORVANA_CORE_HTTP_HEADER_TEXT_H_
#define KORVANA_CORE_HTTP_HEADER_TEXT_H_

#include <string>
#include <string_view>

namespace korvana::http {

// `s` with A-Z folded to a-z; other bytes (UTF-8 included) unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `s` without spaces, tabs and carriage returns at either end.
inline std::string_view trim_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace korvana::http

#endif  // KORVANA_CORE_HTTP_HEADER_TEXT_H_
