/*
 * Pins down Decimal's parsing, limits, rounding, arithmetic and double conversions. Expected
 * values are mostly compared as text, because operator== treats 1.5 and 1.50 as equal and would
 * not notice a wrong number of places. Inputs are mostly built with Parse, so a fault there can
 * show up in the other tests as well.
 */
#include "toolkit/decimal.h"

#include <gtest/gtest.h>

#include "toolkit/error.h"

namespace nfe {
namespace {

// The cases cover each way the scale is formed: places as written, an exponent moving them either
// way, a bare point on either side, and zeros that keep their places.
TEST(DecimalTest, ParsesExactly) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"0", "0"},
      {"10", "10"},
      {" 2.675 ", "2.675"},
      {"-1.005", "-1.005"},
      {"1e-05", "0.00001"},
      {"2.5E+3", "2500"},
      {".5", "0.5"},
      {"5.", "5"},
      {"+007.50", "7.50"},
      {"0.000", "0.000"},
      {"-0", "0"},
      {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
      // Trailing zeros beyond 38 digits are dropped, not an overflow.
      {"1.0000000000000000000000000000000000000000000", "1.0000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decimal::Parse(c.text).ToString(), c.expected) << c.text;
  }
}

TEST(DecimalTest, RejectsWhatIsNotADecimalNumber) {
  // Several of these begin with a valid number ("1,5", "1 2", "0x10") and are refused because
  // Parse must consume the whole text. The last one is a digit outside ASCII.
  for (const char* text : {"", " ", "abc", "NaN", "nan", "Infinity", "-inf", "0x10", "1,5", "1.2.3",
                           "1e", "e5", "--1", "1 2", "+", ".", "1e+", "١"}) {
    EXPECT_THROW(Decimal::Parse(text), Error) << text;
  }
  try {
    Decimal::Parse("abc");
    FAIL();
  } catch (const Error& e) {
    // The message must quote the text as it was given.
    EXPECT_NE(std::string(e.what()).find("'abc'"), std::string::npos);
  }
}

TEST(DecimalTest, OverflowIsAnErrorNotAWrongValue) {
  EXPECT_THROW(Decimal::Parse("123456789012345678901234567890123456789"), Error);
  // One power beyond the 38 that Parse lets through to ScaleUp; the next line also exercises the
  // cap on the exponent's growth.
  EXPECT_THROW(Decimal::Parse("1e39"), Error);
  EXPECT_THROW(Decimal::Parse("1e999999999999"), Error);
  Decimal big = Decimal::Parse("99999999999999999999999999999999999999");
  // The sum is exactly 10^38, which fits 128 bits but has 39 digits, so it is the digit limit that
  // refuses it.
  EXPECT_THROW(big + Decimal(1), Error);
  EXPECT_THROW(big * Decimal(2), Error);
  EXPECT_THROW(big.Round(2), Error);  // would need 40 digits
  // Neither operand is large, but aligning 1e10 to 30 places would need a coefficient of 10^40.
  EXPECT_THROW(Decimal::Parse("1e-30") + Decimal::Parse("1e10"), Error);
  // Tiny values round to zero instead of failing.
  EXPECT_EQ(Decimal::Parse("1e-400").Round(2).ToString(), "0.00");
}

// Many inputs are ties, on both sides of zero. As a double, 1.005 lies slightly below the tie and
// would round to 1.00, so these also show that no binary fraction gets in.
TEST(DecimalTest, RoundsHalfAwayFromZero) {
  struct Case {
    const char* text;
    int places;
    const char* expected;
  } cases[] = {
      {"1.005", 2, "1.01"},   {"2.675", 2, "2.68"},    {"0.125", 2, "0.13"},
      {"-1.005", 2, "-1.01"}, {"0.00001", 2, "0.00"},  {"3.14159", 2, "3.14"},
      {"10", 2, "10.00"},     {"-0.004", 2, "0.00"},   {"1.555", 2, "1.56"},
      {"18.125", 2, "18.13"}, {"1.6525", 2, "1.65"},   {"0.5", 0, "1"},
      {"-2.5", 0, "-3"},      {"4.9950", 4, "4.9950"}, {"7.7", 3, "7.700"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decimal::Parse(c.text).Round(c.places).ToString(), c.expected) << c.text;
    EXPECT_EQ(Decimal::Parse(c.text).ToString(c.places), c.expected) << c.text;
    // The same rounding counted in units of the last place, and back.
    const __int128 unidades = Decimal::Parse(c.text).Unidades(c.places);
    EXPECT_EQ(Decimal::DeUnidades(unidades, c.places).ToString(), c.expected) << c.text;
  }
  // -18125 without its last digit is -1812 with a remainder of 5, a tie that moves away from zero.
  EXPECT_TRUE(Decimal::Parse("-18.125").Unidades(2) == -1813);
  EXPECT_THROW(Decimal::DeUnidades(1, 31), Error);
}

TEST(DecimalTest, ArithmeticIsExact) {
  Decimal a = Decimal::Parse("1.50"), b = Decimal::Parse("3.33");
  EXPECT_EQ((a * b).ToString(), "4.9950");
  EXPECT_EQ((Decimal::Parse("0.1") + Decimal::Parse("0.2")).ToString(), "0.3");
  EXPECT_EQ((Decimal::Parse("42.30") - Decimal::Parse("50.00")).ToString(), "-7.70");
  // The exact product is 10.0050, a tie at two places, so it becomes 10.01.
  EXPECT_EQ((Decimal::Parse("1.50") * Decimal::Parse("6.67")).ToString(2), "10.01");
  EXPECT_EQ(Decimal::Parse("1.5"), Decimal::Parse("1.50"));
  EXPECT_LT(Decimal::Parse("-2"), Decimal::Parse("-1.99"));
  EXPECT_GT(Decimal::Parse("0.0050"), Decimal(0));
  EXPECT_LT(Decimal::Parse("1e-50"), Decimal::Parse("1e-49"));
  // Scaling the 38-digit side by 10^30 overflows, so this takes the path where that side counts as
  // larger without being scaled.
  EXPECT_GT(Decimal::Parse("12345678901234567890123456789012345678"), Decimal::Parse("1e-30"));
}

TEST(DecimalTest, ConvertsToAndFromDouble) {
  EXPECT_EQ(Decimal::FromDouble(2.675).ToString(), "2.675");
  EXPECT_EQ(Decimal::FromDouble(0.00001).ToString(), "0.00001");
  // The shortest text of this double has an exponent, so the expected digits come from Parse
  // expanding it.
  EXPECT_EQ(Decimal::FromDouble(1e21).ToString(), "1000000000000000000000");
  EXPECT_THROW(Decimal::FromDouble(std::numeric_limits<double>::quiet_NaN()), Error);
  EXPECT_THROW(Decimal::FromDouble(std::numeric_limits<double>::infinity()), Error);
  EXPECT_EQ(Decimal::Parse("16.05").ToDouble(), 16.05);
  EXPECT_EQ(Decimal::Parse("-0.1").ToDouble(), -0.1);
  EXPECT_EQ(Decimal::Parse("4.9950").ToDouble(), 4.995);
}

}  // namespace
}  // namespace nfe
