// Text as the NF-e layout accepts it: UTF-8 checks and repair, removal of
// control characters, and the schema-safe form of a free-text element.
//
// The layout's free-text type allows only the characters U+0020 to U+00FF,
// with no space at either end, and each element has a length range. The
// table of those ranges (texto_nfe_campos.inc) is generated from the
// official schemas by scripts/gen_text_limits.py; elements are named by
// their path below infNFe ("det/prod/xProd").
//
// Pure functions over immutable data; safe from any thread. This is the one
// place for UTF-8 and control-character handling of fiscal texts.
#ifndef KORVANA_TOOLKIT_TEXTO_NFE_H_
#define KORVANA_TOOLKIT_TEXTO_NFE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace nfe {

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), storing its
// code point in *cp; 0 when the bytes there are not well-formed UTF-8
// (truncated, overlong, a surrogate or above U+10FFFF).
size_t DecodificarUtf8(std::string_view s, size_t i, char32_t* cp);
// Whether the whole text is well-formed UTF-8.
bool Utf8Valido(std::string_view s);
// The text with every byte that does not start a well-formed sequence
// replaced by U+FFFD.
std::string CorrigirUtf8(std::string_view s);
// Number of characters (code points) of UTF-8 text; a stray byte counts as one.
size_t ContarCaracteres(std::string_view s);
// The first `n` characters of UTF-8 text, counted as ContarCaracteres counts
// them (the whole text when it has no more).
std::string PrimeirosCaracteres(std::string_view s, size_t n);

// Bytes taken by the white-space character at s[i] (0 when there is none, or
// when i is past the end): ASCII blanks and the controls \t \n \v \f \r, the
// separators U+001C-U+001F, and the Unicode spaces (NEL, no-break space,
// U+1680, the U+2000-U+200A family, line and paragraph separators, U+202F,
// U+205F, ideographic space).
size_t EspacoEm(std::string_view s, size_t i);
// The text without white space (as EspacoEm counts it) at either end.
std::string Aparar(std::string_view s);
// The text zero-padded on the left to `largura` bytes; longer texts unchanged.
std::string PreencherZeros(std::string_view s, size_t largura);

// The text without U+0000-U+0008, U+000B, U+000C and U+000E-U+001F (tab,
// line feed and carriage return stay): what an XML 1.0 parser refuses.
std::string RemoverCaracteresControle(std::string_view s);

// The schema-safe form of a free text: control characters (C0, DEL, C1) and
// Unicode spaces become spaces; characters above U+00FF become their nearest
// Latin-1 form where there is one (curly quotes, dashes, ellipsis, "EUR" for
// the euro sign, "TM", Latin letters with other accents) and are dropped
// otherwise (emoji, zero-width characters, invalid bytes); spaces at either
// end are removed; the text is cut to `max_caracteres` characters (0: no
// limit) without leaving a space at its end.
std::string TextoSeguro(std::string_view s, size_t max_caracteres);

// The length range of a free-text element of infNFe, by path.
struct LimiteTexto {
  const char* caminho;
  int minimo, maximo;  // maximo 0: no maximum
};
// The element's range, or nullptr when the path is not a free-text element.
const LimiteTexto* LimiteDoCampo(std::string_view caminho);
// TextoSeguro with the element's maximum length (no cut for unknown paths).
std::string TextoSeguroCampo(std::string_view caminho, std::string_view s);

}  // namespace nfe

#endif  // KORVANA_TOOLKIT_TEXTO_NFE_H_
