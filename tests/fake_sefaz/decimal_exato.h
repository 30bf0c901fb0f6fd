// Exact decimals for the fake SEFAZ's rules: the layout's decimal texts
// ("12", "12.5", "-0.30") as integers with a scale, rounded half away from
// zero, so that sums and products are judged to the cent as SEFAZ does.
//
// Plain values and functions without state: safe from any thread.
#ifndef KORVANA_TESTS_FAKE_SEFAZ_DECIMAL_EXATO_H_
#define KORVANA_TESTS_FAKE_SEFAZ_DECIMAL_EXATO_H_

#include <cctype>
#include <cstdio>
#include <string>

namespace korvana::fake_sefaz {

using Int = __int128;

struct Num {
  Int v = 0;
  int scale = 0;
};

inline Int Pow10(int n) {
  Int p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// A decimal text of the layout; 0 when empty.
inline Num ParseDecimal(const std::string& s) {
  Num n;
  bool neg = false, frac = false;
  for (char c : s) {
    if (c == '-') {
      neg = true;
    } else if (c == '.') {
      frac = true;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      n.v = n.v * 10 + (c - '0');
      if (frac) ++n.scale;
    }
  }
  if (neg) n.v = -n.v;
  return n;
}

// `n` at `scale` places, half away from zero.
inline Int Rounded(Num n, int scale) {
  if (n.scale <= scale) return n.v * Pow10(scale - n.scale);
  const Int d = Pow10(n.scale - scale);
  const Int q = n.v / d, r = n.v % d;
  if (2 * (r < 0 ? -r : r) >= d) return n.v < 0 ? q - 1 : q + 1;
  return q;
}

inline Int Cents(const std::string& s) { return Rounded(ParseDecimal(s), 2); }

// The product a x b / 100 (a value times a percentage) in cents.
inline Int PercentOf(const std::string& value, const std::string& percent) {
  const Num a = ParseDecimal(value), b = ParseDecimal(percent);
  return Rounded(Num{a.v * b.v, a.scale + b.scale + 2}, 2);
}

inline Int Abs(Int v) { return v < 0 ? -v : v; }

inline std::string Money(Int cents) {
  const bool neg = cents < 0;
  if (neg) cents = -cents;
  const long long c = static_cast<long long>(cents);
  char b[48];
  std::snprintf(b, sizeof b, "%s%lld.%02lld", neg ? "-" : "", c / 100, c % 100);
  return b;
}

}  // namespace korvana::fake_sefaz

#endif  // KORVANA_TESTS_FAKE_SEFAZ_DECIMAL_EXATO_H_
