/*
 * Implements decimal arithmetic on a 128-bit integer coefficient paired with a count of decimal
 * places. Parse turns text into that pair, and FromDouble goes through it by way of the shortest
 * text of the double. Sums and comparisons first bring both operands to the larger scale, while
 * Round is the step that drops places, through ScaleDown. ScaleUp refuses a result of more than 38
 * digits, and TextOf turns a pair back into text.
 */
#include "toolkit/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "toolkit/error.h"

namespace nfe {
namespace {

using i128 = __int128;

// 38 is the largest count for which every number of that many digits fits a signed 128-bit
// integer; 10^38 itself fits too, so Pow10(38) and kLimit can be computed.
constexpr int kMaxDigits = 38;     // 10^38 - 1 < 2^127
constexpr int kMaxScale = 100000;  // places a value may carry
constexpr int kMaxRoundPlaces = 30;

const i128 kLimit = [] {
  i128 v = 1;
  for (int i = 0; i < kMaxDigits; ++i) v *= 10;
  return v;  // 10^38: every coefficient is below it in magnitude
}();

[[noreturn]] void Overflow() {
  throw Error("Valor decimal fora do intervalo suportado (mais de 38 dígitos significativos)");
}

i128 Abs(i128 v) { return v < 0 ? -v : v; }

i128 Checked(i128 v) {
  if (v >= kLimit || v <= -kLimit) Overflow();
  return v;
}

// 10^n for 0 <= n <= 38.
i128 Pow10(int n) {
  i128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// coef * 10^n, or overflow.
i128 ScaleUp(i128 coef, int n) {
  // Zero is handled before the limit on n, so it can be brought to any scale, even one more than
  // 38 places away.
  if (coef == 0) return 0;
  if (n > kMaxDigits) Overflow();
  i128 r;
  // The builtin catches products beyond 128 bits; Checked then refuses those that fit but have
  // reached 10^38.
  if (__builtin_mul_overflow(coef, Pow10(n), &r)) Overflow();
  return Checked(r);
}

// coef / 10^n rounded half away from zero.
i128 ScaleDown(i128 coef, int n) {
  if (n <= 0) return coef;
  if (n > kMaxDigits) return 0;  // |coef| < 10^38 <= 10^n / 10
  i128 p = Pow10(n);
  i128 q = coef / p;
  // Division truncates toward zero and the remainder takes the sign of coef, so the tie test uses
  // its magnitude. With coef -25 and n 1, q is -2 and rem is 5, which is a tie, and the result is
  // -3.
  i128 rem = Abs(coef % p);
  if (rem >= p - rem) q += coef < 0 ? -1 : 1;  // rem * 2 could overflow
  return q;
}

// std::to_string has no overload for 128-bit integers. Digits come out last first, so each goes in
// at the front.
std::string DigitsOf(i128 v) {  // v >= 0
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

[[noreturn]] void Malformed(std::string_view text) {
  throw Error("Valor decimal inválido: '" + std::string(text) + "'");
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// coef / 10^places written with exactly `places` decimal places.
std::string TextOf(i128 coef, int places) {
  std::string digits = DigitsOf(Abs(coef));
  if (places > 0) {
    // Pads so that one digit is left before the point: coef 5 at 3 places becomes "0005", then
    // "0.005".
    if (digits.size() <= static_cast<size_t>(places)) {
      digits.insert(0, static_cast<size_t>(places) + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - static_cast<size_t>(places), ".");
  }
  // The sign comes from the coefficient, so a negative value that rounded to zero prints without a
  // minus.
  return (coef < 0 ? "-" : "") + digits;
}

}  // namespace

Decimal::Decimal(std::int64_t value) : coef_(value), scale_(0) {}

// Gathers the significant digits and the count of places, then folds the exponent into the scale.
// "2.5E+3" gives digits 25, one place and exponent 3, so scale is -2 and the value becomes 2500
// with scale 0.
Decimal Decimal::Parse(std::string_view original) {
  std::string_view t = original;
  while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsSpace(t.back())) t.remove_suffix(1);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  std::string digits;
  long long frac_len = 0;
  bool any_digit = false, seen_point = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      any_digit = true;
      if (seen_point) ++frac_len;
      // Leading zeros add nothing; after the point they still count as places.
      if (!(digits.empty() && c == '0')) digits.push_back(c);
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!any_digit) Malformed(original);
  long long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    bool exp_digit = false;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      exp_digit = true;
      // Stops growing at ten digits, so an absurdly long exponent cannot overflow; the scale
      // checks below reject it unless the number is zero.
      if (exponent < 1000000000LL) exponent = exponent * 10 + (t[i] - '0');
    }
    if (!exp_digit) Malformed(original);
    if (exp_negative) exponent = -exponent;
  }
  if (i != t.size()) Malformed(original);

  long long scale = frac_len - exponent;
  // The clamp keeps zero within what Round accepts: "0.000" has scale 3, "0e5" scale 0 and "0e-99"
  // scale 30.
  if (digits.empty()) {  // zero keeps the places it was written with
    return Decimal(0, static_cast<int>(std::clamp<long long>(scale, 0, kMaxRoundPlaces)));
  }
  // Trailing zeros beyond the coefficient's capacity only carry scale.
  while (digits.size() > static_cast<size_t>(kMaxDigits) && digits.back() == '0') {
    digits.pop_back();
    --scale;
  }
  // Whatever is still too long has a nonzero last digit, and dropping it would change the value.
  if (digits.size() > static_cast<size_t>(kMaxDigits)) Overflow();
  i128 coef = 0;
  for (char c : digits) coef = coef * 10 + (c - '0');
  if (negative) coef = -coef;
  if (scale < 0) {
    // Checked while scale is still a long long, because it may not fit the int that ScaleUp takes.
    if (scale < -kMaxDigits) Overflow();
    return Decimal(ScaleUp(coef, static_cast<int>(-scale)), 0);
  }
  if (scale > kMaxScale) {
    throw Error("Valor decimal fora do intervalo suportado: '" + std::string(original) + "'");
  }
  return Decimal(coef, static_cast<int>(scale));
}

Decimal Decimal::FromDouble(double value) {
  if (!std::isfinite(value)) throw Error("Valor decimal inválido: número não finito");
  char buf[64];
  // The output may be in scientific form, such as "1e+21", which Parse accepts. The shortest form
  // of a double takes far fewer than 64 characters.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return Parse(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

Decimal Decimal::DeUnidades(__int128 unidades, int places) {
  if (places < 0 || places > kMaxRoundPlaces) throw Error("Número de casas decimais inválido");
  return Decimal(unidades, places);
}

Decimal Decimal::Round(int places) const {
  if (places < 0 || places > kMaxRoundPlaces) throw Error("Número de casas decimais inválido");
  // Padding can overflow where dropping places cannot: a 38-digit integer has no room for two more
  // digits.
  if (scale_ <= places) return Decimal(ScaleUp(coef_, places - scale_), places);
  return Decimal(ScaleDown(coef_, scale_ - places), places);
}

std::string Decimal::ToString(int places) const {
  Decimal r = Round(places);
  return TextOf(ScaleUp(r.coef_, places - r.scale_), places);
}

std::string Decimal::ToString() const { return TextOf(coef_, scale_); }

double Decimal::ToDouble() const {
  // The number is read as one text, such as "49950e-4", so it is rounded to a double once;
  // dividing by a power of ten could round twice.
  std::string text = DigitsOf(Abs(coef_)) + "e-" + std::to_string(scale_);
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return coef_ < 0 ? -v : v;
}

Decimal Decimal::operator-() const { return Decimal(-coef_, scale_); }

Decimal operator+(const Decimal& a, const Decimal& b) {
  // Aligning to the larger scale loses no digits: 1.5 + 0.25 becomes 150 + 25 at scale 2, which is
  // 1.75.
  int s = std::max(a.scale_, b.scale_);
  i128 x = ScaleUp(a.coef_, s - a.scale_);
  i128 y = ScaleUp(b.coef_, s - b.scale_);
  return Decimal(Checked(x + y), s);
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + (-b); }

Decimal operator*(const Decimal& a, const Decimal& b) {
  i128 r;
  if (__builtin_mul_overflow(a.coef_, b.coef_, &r)) Overflow();
  // Scales add up in a product: 1.50 * 3.33 is 150 * 333 = 49950 at scale 4, or 4.9950.
  long long s = static_cast<long long>(a.scale_) + b.scale_;
  if (s > kMaxScale) Overflow();
  return Decimal(Checked(r), static_cast<int>(s));
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  // Settling signs and zeros first leaves two nonzero values of the same sign, which the magnitude
  // test needs: a zero scaled by more than 38 places would otherwise count as huge.
  int sa = a.Sign(), sb = b.Sign();
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::strong_ordering::equal;
  // Same sign: bring both to the larger scale; a side that cannot be scaled
  // up is larger in magnitude than anything representable at that scale.
  const Decimal& lo = a.scale_ < b.scale_ ? a : b;
  const Decimal& hi = a.scale_ < b.scale_ ? b : a;
  int diff = hi.scale_ - lo.scale_;
  i128 lo_scaled = 0;
  bool lo_huge = false;
  if (diff > kMaxDigits ||
      __builtin_mul_overflow(lo.coef_, Pow10(std::min(diff, kMaxDigits)), &lo_scaled)) {
    lo_huge = true;
  }
  std::strong_ordering mag =  // |lo| vs |hi|
      lo_huge ? std::strong_ordering::greater : (Abs(lo_scaled) <=> Abs(hi.coef_));
  if (&lo == &b) {  // mag compares |b| with |a|
    mag = 0 <=> mag;
  }
  // mag now compares |a| with |b|.
  return sa > 0 ? mag : (0 <=> mag);
}

}  // namespace nfe
