// SecretScrubber: the last guard of what the agent hands out for support
// (the diagnostics archive): every known secret value (a company's
// certificate, its password, its CSC tokens and CSRT, the per-start page
// secret) is replaced by "[removido]" wherever it appears in a text.
//
// Secrets of four characters or more are replaced wherever they occur;
// shorter ones only where they stand alone (not inside a longer run of
// letters and digits), so that a three-digit password does not blank every
// number of a log. A long secret (a certificate in Base64) is also replaced
// by each of its 64-character pieces, so a line holding only part of it
// loses that part.
//
// Ownership: the scrubber keeps copies of the secrets for its own lifetime;
// keep it short-lived. Not thread-safe: build and use it on one thread.
#ifndef KORVANA_CORE_DIAGNOSTICS_SECRET_SCRUBBER_H_
#define KORVANA_CORE_DIAGNOSTICS_SECRET_SCRUBBER_H_

#include <string>
#include <string_view>
#include <vector>

namespace korvana::diagnostics {

inline constexpr char kRemovido[] = "[removido]";

class SecretScrubber {
 public:
  // An empty value is ignored.
  void add(std::string_view secret);
  std::string scrub(std::string text) const;

 private:
  std::vector<std::string> longos_;  // replaced wherever they occur, longest first
  std::vector<std::string> curtos_;  // replaced where they stand alone
};

}  // namespace korvana::diagnostics

#endif  // KORVANA_CORE_DIAGNOSTICS_SECRET_SCRUBBER_H_
