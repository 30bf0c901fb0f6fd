/*
 * Checks, repairs, measures, trims and reduces UTF-8 text to what a fiscal free-text element may
 * hold. DecodificarUtf8 is the strict decoder under Utf8Valido, CorrigirUtf8 and TextoSeguro,
 * which advance by the length it returns; on a 0 the first gives up and the other two step one
 * byte. ContarCaracteres and PrimeirosCaracteres look at lead bytes alone and do no validation.
 * TextoSeguroCampo takes its maximum from a table sorted by path and leaves the work to
 * TextoSeguro.
 */
#include "toolkit/texto_nfe.h"

#include <algorithm>
#include <iterator>

namespace nfe {
namespace {

// LimiteDoCampo searches this by bisection, so entries must stand in ascending byte order of
// caminho; one out of order could go unfound.
constexpr LimiteTexto kCampos[] = {
#include "toolkit/texto_nfe_campos.inc"
};

// Base letters of U+0100-U+017F (Latin Extended-A), one per code point;
// '\0' marks the two ligatures, written as two letters.
constexpr char kLatinoEstendidoA[] =
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiIiJjKkkLlLlLlLlLlNnNnNnnNnOoOoOo"
    "\0\0RrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";
// 0x80 letters plus the literal's closing NUL. A letter lost or added would shift the base letters
// after it, and this stops the build.
static_assert(sizeof(kLatinoEstendidoA) == 0x80 + 1);

// The Latin-1 text that stands for `cp` in a free-text element: the
// character itself when the layout allows it, a near form, or "" (dropped).
std::string_view FormaLatin1(char32_t cp, char* one) {
  // The result has three states: a view with null data means copy the character as it is, a single
  // NUL means drop it, and other text replaces it. `one` is the caller's buffer for a table
  // letter, so such a view holds until the next call with that buffer.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0)) return " ";  // controls, no-break space
  if (cp < 0x100) return {};  // allowed as it is (the caller copies it)
  if (cp >= 0x100 && cp <= 0x17F) {
    // Must come before the lookup: the table holds NUL for these two, which the caller would read
    // as the drop mark.
    if (cp == 0x152) return "OE";
    if (cp == 0x153) return "oe";
    one[0] = kLatinoEstendidoA[cp - 0x100];
    return std::string_view(one, 1);
  }
  switch (cp) {
    case 0x2018: case 0x2019: case 0x201A: case 0x201B: case 0x2032: case 0x02BC:
      return "'";
    case 0x201C: case 0x201D: case 0x201E: case 0x201F: case 0x2033:
      return "\"";
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015: case 0x2212:
      return "-";
    case 0x2026: return "...";
    case 0x20AC: return "EUR";
    case 0x2122: return "TM";
    case 0x2022: case 0x2219: return "\xC2\xB7";  // middle dot
    case 0x2039: return "<";
    case 0x203A: return ">";
    case 0x0192: return "f";
    case 0x02C6: return "^";
    case 0x02DC: return "~";
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return " ";
    default:
      break;
  }
  if (cp >= 0x2000 && cp <= 0x200A) return " ";  // the typographic spaces
  // The explicit length matters: built from the literal alone, the view would be empty and lack
  // the NUL the caller tests for.
  return std::string_view("\0", 1);  // no Latin-1 form: dropped
}

}  // namespace

// i must be below s.size(), since the first byte is read without a check. *cp is written on
// success alone.
size_t DecodificarUtf8(std::string_view s, size_t i, char32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len = 0;
  char32_t v = 0;
  // C0 and C1 could begin just overlong forms, so starting at C2 leaves two-byte sequences needing
  // no range check below.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, v = c & 0x07;
  }
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 gives 0xD800, a surrogate. In
  // the next test F4 90 80 80 gives 0x110000, past the last code point.
  if (len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) return 0;
  if (len == 4 && (v < 0x10000 || v > 0x10FFFF)) return 0;
  *cp = v;
  return len;
}

bool Utf8Valido(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t len = DecodificarUtf8(s, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string CorrigirUtf8(std::string_view s) {
  if (Utf8Valido(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t len = DecodificarUtf8(s, i, &cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // One byte at a time, so a good sequence right after a bad byte is kept; E0 80 80 becomes
      // three U+FFFD.
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

size_t ContarCaracteres(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string PrimeirosCaracteres(std::string_view s, size_t n) {
  size_t count = 0, at = 0;
  for (; at < s.size(); ++at) {
    // For "ação" and n = 2 the count reaches 2 at byte 3, the lead byte of "ã", so the cut falls
    // there and "aç" stays whole.
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80 && count++ == n) break;
  }
  return std::string(s.substr(0, at));
}

size_t EspacoEm(std::string_view s, size_t i) {
  // Reads past the end as 0, which matches none of the tests below, so a truncated sequence gives
  // 0.
  const auto b = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000-U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string Aparar(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = EspacoEm(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // From the end: step back over whole characters.
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The step back must cover exactly one white-space character; comparing the lengths also stops
    // at a space followed by a stray continuation byte.
    if (EspacoEm(s, start) != end - start) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string PreencherZeros(std::string_view s, size_t largura) {
  std::string out;
  if (s.size() < largura) out.assign(largura - s.size(), '0');
  out.append(s);
  return out;
}

std::string RemoverCaracteresControle(std::string_view s) {
  const auto removed = [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up are kept, so multi-byte characters stay whole; DEL is kept as well.
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
  };
  if (std::none_of(s.begin(), s.end(), removed)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (!removed(c)) out.push_back(c);
  }
  return out;
}

// `chars` counts the characters written so far, and while it is 0 spaces are skipped, which trims
// the start in the same pass. Runs of spaces inside the text are not merged.
std::string TextoSeguro(std::string_view s, size_t max_caracteres) {
  std::string out;
  out.reserve(s.size());
  size_t chars = 0;
  char one[1];
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t len = DecodificarUtf8(s, i, &cp);
    if (len == 0) {  // an invalid byte: dropped
      ++i;
      continue;
    }
    const std::string_view forma = FormaLatin1(cp, one);
    if (forma.data() == nullptr) {
      if (cp == ' ' && chars == 0) {  // leading space
        i += len;
        continue;
      }
      out.append(s.substr(i, len));
      ++chars;
    } else if (!(forma.size() == 1 && forma[0] == '\0')) {
      for (const char c : forma) {
        if (c == ' ' && chars == 0) continue;
        out.push_back(c);
        chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      }
    }
    i += len;
  }
  // Trim the end, cut to the maximum, and trim again.
  const auto rtrim = [&] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
  };
  rtrim();
  if (max_caracteres > 0 && ContarCaracteres(out) > max_caracteres) {
    out = PrimeirosCaracteres(out, max_caracteres);
    // The cut can land just after a space: "ab cdef" at 3 leaves "ab ", which becomes "ab".
    rtrim();
  }
  return out;
}

const LimiteTexto* LimiteDoCampo(std::string_view caminho) {
  const auto it = std::lower_bound(
      std::begin(kCampos), std::end(kCampos), caminho,
      [](const LimiteTexto& l, std::string_view c) { return std::string_view(l.caminho) < c; });
  return it != std::end(kCampos) && caminho == it->caminho ? &*it : nullptr;
}

std::string TextoSeguroCampo(std::string_view caminho, std::string_view s) {
  const LimiteTexto* l = LimiteDoCampo(caminho);
  return TextoSeguro(s, l ? static_cast<size_t>(l->maximo) : 0);
}

}  // namespace nfe
