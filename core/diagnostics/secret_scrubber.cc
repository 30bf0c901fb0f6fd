/*
 * Replaces registered secrets in a text with a fixed marker. add files each value by length into
 * one of two lists; scrub applies the long list first, then the short one with its stand-alone
 * test. A secret takes effect only in scrubs made after it was added.
 */
#include "core/diagnostics/secret_scrubber.h"

#include <algorithm>
#include <cctype>

namespace korvana::diagnostics {

namespace {

constexpr size_t kCurto = 4;
constexpr size_t kPedaco = 64;

// The cast is needed because std::isalnum is undefined for the negative values a char can take in
// UTF-8 text.
bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

void Replace(std::string& text, const std::string& secret, bool alone) {
  size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    const size_t end = at + secret.size();
    if (alone && ((at > 0 && alnum(text[at - 1])) || (end < text.size() && alnum(text[end])))) {
      // Moves one byte so that an overlapping occurrence is still tried: for "1-1" in "a1-1-1",
      // the match at 1 is skipped and the one at 3 replaced.
      at += 1;
      continue;
    }
    text.replace(at, secret.size(), kRemovido);
    // Resuming behind the marker keeps a secret that occurs inside it from matching forever.
    at += sizeof(kRemovido) - 1;
  }
}

}  // namespace

void SecretScrubber::add(std::string_view secret) {
  if (secret.empty()) return;
  if (secret.size() < kCurto) {
    curtos_.emplace_back(secret);
    return;
  }
  longos_.emplace_back(secret);
  // Pieces start at 129 characters. A 300-character secret gives four, at 0, 64, 128 and 192; the
  // last 44 characters form none.
  if (secret.size() > 2 * kPedaco) {
    for (size_t i = 0; i + kPedaco <= secret.size(); i += kPedaco)
      longos_.emplace_back(secret.substr(i, kPedaco));
  }
  // Longest first, because replacing a piece early would break up the text that the whole secret
  // has to match.
  std::stable_sort(longos_.begin(), longos_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string SecretScrubber::scrub(std::string text) const {
  for (const std::string& s : longos_) Replace(text, s, false);
  for (const std::string& s : curtos_) Replace(text, s, true);
  return text;
}

}  // namespace korvana::diagnostics
