// Exact decimal numbers for money, quantities and rates in fiscal documents.
//
// A Decimal is a signed integer coefficient (at most 38 significant digits)
// and a scale: its value is coefficient / 10^scale. Sums, differences and
// products are exact; a result that does not fit throws nfe::Error instead of
// giving a wrong value. Rounding is explicit (Round), with ties away from zero.
//
// Decimal is a small value type: copy it freely; it is safe to use from many
// threads as long as each object is written by one thread at a time.
#ifndef KORVANA_TOOLKIT_DECIMAL_H_
#define KORVANA_TOOLKIT_DECIMAL_H_

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace nfe {

class Decimal {
 public:
  // Zero with no decimal places.
  Decimal() = default;
  // An integer value.
  Decimal(std::int64_t value);  // NOLINT(google-explicit-constructor): 2 is a Decimal

  // Reads a decimal number: optional leading and trailing whitespace, an
  // optional sign, digits with an optional decimal point (at least one
  // digit), and an optional exponent ("1e-05", "2.5E+3"). Anything else,
  // including "NaN", "Infinity", hexadecimal and empty text, throws
  // nfe::Error naming the text. The value is kept exactly, with as many
  // places as the text holds (an exponent shifts them).
  static Decimal Parse(std::string_view text);

  // The shortest decimal text that reads back as `value` (std::to_chars),
  // read exactly: 2.675 gives 2.675, not the binary neighbour below it.
  // NaN and infinities throw nfe::Error.
  static Decimal FromDouble(double value);

  // The value with exactly `places` decimal places (0..30): rounded with
  // ties away from zero when it has more, padded with zeros when it has
  // fewer (10 becomes 10.00).
  Decimal Round(int places) const;

  // The value rounded as Round does, as a whole number of units of the last
  // of `places` places: 12.345 at 2 places is 1235 (cents).
  __int128 Unidades(int places) const { return Round(places).coef_; }
  // `unidades` units of the last of `places` places (0..30): 1235 at 2 is 12.35.
  static Decimal DeUnidades(__int128 unidades, int places);

  // The value with exactly `places` decimal places (rounding as Round does
  // when it has more): "4.9950", "0.00". Negative values start with '-'.
  std::string ToString(int places) const;
  // The value with the places it has ("4.995", "10.00", "-3").
  std::string ToString() const;

  // The nearest double (correctly rounded from the exact text).
  double ToDouble() const;

  int scale() const { return scale_; }
  bool IsZero() const { return coef_ == 0; }
  int Sign() const { return coef_ < 0 ? -1 : (coef_ > 0 ? 1 : 0); }

  Decimal operator-() const;
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  Decimal& operator+=(const Decimal& b) { return *this = *this + b; }
  Decimal& operator-=(const Decimal& b) { return *this = *this - b; }

  // Numeric comparison: 1.5 == 1.50.
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  Decimal(__int128 coef, int scale) : coef_(coef), scale_(scale) {}

  __int128 coef_ = 0;
  int scale_ = 0;  // 0 .. kMaxScale
};

}  // namespace nfe

#endif  // KORVANA_TOOLKIT_DECIMAL_H_
