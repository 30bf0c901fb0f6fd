/*
 * Checks the encoder byte for byte, without a printer. Conversion is tested with hand-picked
 * strings and, outside Windows, against iconv as an independent source for the table. The command
 * tests compare whole streams, so a missing, extra or reordered byte fails them, and the last one
 * covers the two-byte length and the argument limits.
 */
#include "modules/printer/escpos.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/testing.h"

#ifndef _WIN32
#include <iconv.h>
#endif

namespace korvana::printer {
namespace {

using korvana::testing::Bytes;

// The final case holds a byte that is never valid and a lead byte cut off by the end of the text.
// Its literal is split because "\xffb" would be read as a single hex escape.
TEST(EscPosTest, PortugueseTextIsWrittenInCodePage860) {
  struct Case {
    std::string utf8, cp860;
  } cases[] = {
      {"S\xc3\xa3o Jo\xc3\xa3o", Bytes({'S', 0x84, 'o', ' ', 'J', 'o', 0x84, 'o'})},
      {"A\xc3\xa7\xc3\xa9 \xc3\x89 \xc3\x94\xc3\xb5",
       Bytes({'A', 0x87, 0x82, ' ', 0x90, ' ', 0x8C, 0x94})},
      {"R$ 10,00\n", "R$ 10,00\n"},
      // Missing from the code page: one '?' per character, whatever its length.
      {"\xe2\x82\xac 5 \xf0\x9f\x98\x80!", "? 5 ?!"},
      // Not UTF-8 at all: one '?' per stray byte.
      {"a\xff"
       "b\xc3",
       "a?b?"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_cp860(c.utf8), c.cp860) << c.utf8;
}

#ifndef _WIN32
// The built-in table against the system's converter, for every character of
// the Basic Multilingual Plane.
TEST(EscPosTest, TableAgreesWithIconvForEveryCharacter) {
  iconv_t cd = ::iconv_open("CP860", "UTF-8");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  for (char32_t cp = 1; cp < 0x10000; ++cp) {
    // Surrogates are not characters and have no well-formed UTF-8 encoding.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string utf8;
    // Encodes by hand in one, two or three bytes: U+00E3 gives C3 A3 and U+20AC gives E2 82 AC.
    if (cp < 0x80) {
      utf8 += static_cast<char>(cp);
    } else if (cp < 0x800) {
      utf8 += static_cast<char>(0xC0 | (cp >> 6));
      utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      utf8 += static_cast<char>(0xE0 | (cp >> 12));
      utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    }
    // iconv moves these pointers and lowers the counts, so they are set afresh for each character.
    char* in = utf8.data();
    size_t in_left = utf8.size();
    char buf[8];
    char* o = buf;
    size_t o_left = sizeof buf;
    // A character iconv cannot convert is expected as '?', matching cp860_byte; otherwise the
    // distance o moved is the number of bytes written.
    std::string expected = ::iconv(cd, &in, &in_left, &o, &o_left) == static_cast<size_t>(-1)
                               ? std::string("?")
                               : std::string(buf, static_cast<size_t>(o - buf));
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Stops at the first mismatch, since one wrong table entry or converter could otherwise
    // produce thousands of failures.
    ASSERT_EQ(to_cp860(utf8), expected) << "U+" << std::hex << static_cast<unsigned>(cp);
  }
  ::iconv_close(cd);
}
#endif

TEST(EscPosTest, CommandsHaveTheirExactBytes) {
  EscPos p;
  // Left alignment and the cut both end in a zero byte, which shows that the buffer keeps zeros
  // inside and at the end.
  p.init().align(EscPos::Align::kLeft).align(EscPos::Align::kCenter).feed(4).cut();
  EXPECT_EQ(p.bytes(), Bytes({0x1B, '@', 0x1B, 't', 3, 0x1B, 'a', 0, 0x1B, 'a', 1, '\n', '\n', '\n',
                              '\n', 0x1D, 'V', 0}));

  EscPos q;
  // The store command's length is 6: cn, fn, the '0' parameter and three data bytes.
  q.qr("ABC", 4, EscPos::QrLevel::kM);
  EXPECT_EQ(q.bytes(), Bytes({0x1D, '(', 'k', 4, 0, 49, 65, 50, 0,              // model 2
                              0x1D, '(', 'k', 3, 0, 49, 67, 4,                  // module 4 dots
                              0x1D, '(', 'k', 3, 0, 49, 69, 49,                 // level M
                              0x1D, '(', 'k', 6, 0, 49, 80, 48, 'A', 'B', 'C',  // store
                              0x1D, '(', 'k', 3, 0, 49, 81, 48}));              // print
}

TEST(EscPosTest, LongQrDataSpansBothLengthBytesAndLimitsAreRefused) {
  const std::string data(300, 'x');
  EscPos q;
  q.qr(data);
  // Store: pL pH = (300 + 3) = 0x012F.
  const std::string store = Bytes({0x1D, '(', 'k', 0x2F, 0x01, 49, 80, 48});
  // Searched for rather than compared whole, because the settings come before it and the print
  // command after.
  EXPECT_NE(q.bytes().find(store + data), std::string::npos);

  EscPos r;
  EXPECT_THROW(r.qr(""), std::invalid_argument);
  // One byte over the limit; the sizes 0 and 17 below are likewise just outside 1..16.
  EXPECT_THROW(r.qr(std::string(7090, 'x')), std::invalid_argument);
  EXPECT_THROW(r.qr("x", 0), std::invalid_argument);
  EXPECT_THROW(r.qr("x", 17), std::invalid_argument);
  // The same object went through all four refusals, so an empty buffer proves that none wrote part
  // of a command.
  EXPECT_TRUE(r.bytes().empty());
}

}  // namespace
}  // namespace korvana::printer
