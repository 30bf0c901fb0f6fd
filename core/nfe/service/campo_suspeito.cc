#include "core/nfe/service/campo_suspeito.h"

#include <algorithm>
#include <vector>

namespace korvana::service {
namespace {


// Character classes and small scanners. Every scanner below moves forward
// only, so each costs time linear in the text it looks at.

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte index where character number `chars` (counted from 0) starts, or the
// text's size when it has no more characters than that.
size_t byte_index_of_char(std::string_view s, uint64_t chars) {
  uint64_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (is_continuation_byte(s[i])) continue;
    if (seen == chars) return i;
    ++seen;
  }
  return s.size();
}

// Marks every start offset (overlapping ones too) of `pat` in `text`:
// result[i] is 1 when text.substr(i) begins with pat. Knuth-Morris-Pratt, so
// time is linear in text.size() + pat.size() whatever the two hold.
std::vector<uint8_t> MarkOccurrences(std::string_view text, std::string_view pat) {
  std::vector<uint8_t> marks(text.size() + 1, 0);
  const size_t m = pat.size();
  if (m == 0 || m > text.size()) return marks;
  std::vector<uint32_t> border(m, 0);
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pat[i] != pat[k]) k = border[k - 1];
    if (pat[i] == pat[k]) ++k;
    border[i] = static_cast<uint32_t>(k);
  }
  for (size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != pat[k]) k = border[k - 1];
    if (text[i] == pat[k]) ++k;
    if (k == m) {
      marks[i + 1 - m] = 1;
      k = border[k - 1];
    }
  }
  return marks;
}

// The first position >= `from` where `pred` holds, for bounds that never
// decrease from one call to the next: the scan resumes where it stopped, so
// all calls together cost one pass over the text.
template <class Pred>
class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, Pred pred) : text_(text), pred_(pred) {}
  size_t Next(size_t from) {
    if (pos_ < from || !started_) {
      pos_ = std::max(pos_, from);
      started_ = true;
      while (pos_ < text_.size() && !pred_(pos_)) ++pos_;
    }
    return pos_ < text_.size() ? pos_ : std::string_view::npos;
  }

 private:
  std::string_view text_;
  Pred pred_;
  size_t pos_ = 0;
  bool started_ = false;
};

// The next "<" at or after `from` that a word character follows: its
// position in *lt and the end of the word run after it in *name_end. False
// when there is none.
bool next_opening_name(std::string_view text, size_t from, size_t* lt, size_t* name_end) {
  for (size_t s = text.find('<', from); s != std::string_view::npos; s = text.find('<', s + 1)) {
    if (s + 1 >= text.size() || !is_word_char(text[s + 1])) continue;
    size_t w = s + 1;
    while (w < text.size() && is_word_char(text[w])) ++w;
    *lt = s;
    *name_end = w;
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> tag_by_value(std::string_view doc, std::string_view value,
                                        uint64_t column) {
  const std::vector<uint8_t> starts = MarkOccurrences(doc, value);
  ForwardFinder next_gt(doc, [&](size_t i) { return doc[i] == '>'; });
  std::optional<std::string> best;
  uint64_t best_distance = 0;
  size_t counted_bytes = 0;  // characters are counted up to this byte
  uint64_t chars = 0;
  size_t pos = 0;
  size_t s, w;
  while (next_opening_name(doc, pos, &s, &w)) {
    pos = s + 1;
    const size_t name_len = w - (s + 1);
    const size_t gt = next_gt.Next(w);
    if (gt == std::string_view::npos || !starts[gt + 1]) continue;
    const size_t close = gt + 1 + value.size();
    if (close + 1 >= doc.size() || doc[close] != '<' || doc[close + 1] != '/') continue;
    // The closing name is a prefix of the opening tag's word run followed by
    // ">": at most one length fits, since ">" is not a word character.
    size_t k = 0;
    while (k < name_len && close + 2 + k < doc.size() && doc[close + 2 + k] == doc[s + 1 + k]) ++k;
    if (k == 0 || close + 2 + k >= doc.size() || doc[close + 2 + k] != '>') continue;
    for (; counted_bytes < s; ++counted_bytes) {
      if (!is_continuation_byte(doc[counted_bytes])) ++chars;
    }
    const uint64_t distance = chars > column ? chars - column : column - chars;
    if (!best || distance < best_distance) {
      best = std::string(doc.substr(s + 1, k));
      best_distance = distance;
    }
    pos = close + 3 + k;
  }
  return best;
}

std::optional<std::string> last_opening_tag(std::string_view doc, uint64_t chars) {
  const std::string_view piece = doc.substr(0, byte_index_of_char(doc, chars));
  ForwardFinder next_end(piece, [&](size_t i) { return piece[i] == '>' || piece[i] == '/'; });
  std::optional<std::string> last;
  size_t pos = 0;
  size_t s, w;
  while (next_opening_name(piece, pos, &s, &w)) {
    pos = s + 1;
    const size_t end = next_end.Next(w);
    if (end == std::string_view::npos || piece[end] != '>') continue;
    last = std::string(piece.substr(s + 1, w - (s + 1)));
    pos = end + 1;
  }
  return last;
}

std::optional<std::string> content_of(std::string_view doc, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  const std::vector<uint8_t> opens = MarkOccurrences(doc, open);
  const std::vector<uint8_t> closes = MarkOccurrences(doc, close);
  ForwardFinder next_gt(doc, [&](size_t i) { return doc[i] == '>'; });
  ForwardFinder next_close(doc, [&](size_t i) { return closes[i] != 0; });
  ForwardFinder next_lf(doc, [&](size_t i) { return doc[i] == '\n'; });
  for (size_t s = 0; s + open.size() <= doc.size(); ++s) {
    if (!opens[s]) continue;
    const size_t gt = next_gt.Next(s + open.size());
    if (gt == std::string_view::npos) return std::nullopt;  // no later opening can end either
    const size_t c = next_close.Next(gt + 1);
    if (c == std::string_view::npos) return std::nullopt;  // no closing tag after any later opening
    const size_t lf = next_lf.Next(gt + 1);
    if (lf == std::string_view::npos || lf >= c) return std::string(doc.substr(gt + 1, c - gt - 1));
  }
  return std::nullopt;
}

}  // namespace korvana::service
