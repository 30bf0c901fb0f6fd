/*
 * Checks the digests against published vectors, the hex writers over all byte values, and the
 * stream against the one-shot results. The same expected strings serve both routes, so a
 * difference between them fails a test.
 */
#include "toolkit/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "toolkit/error.h"

namespace nfe {
namespace {

// FIPS 180 / RFC 6234 vectors.
TEST(DigestTest, KnownVectors) {
  // The 56-byte input leaves no room in its 64-byte block for the padding and length, which forces
  // a second block; the million bytes run over many.
  struct Case {
    std::string input, sha1, sha256;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Keeps the million-byte input out of failure messages.
    const std::string shown = c.input.substr(0, 12);
    EXPECT_EQ(Sha1Hex(c.input), c.sha1) << shown;
    EXPECT_EQ(Sha256Hex(c.input), c.sha256) << shown;
    EXPECT_EQ(HexLower(Sha1(c.input)), c.sha1) << shown;
    EXPECT_EQ(Sha256(c.input).size(), 32u);
    // The same digest given in uneven pieces.
    Sha256Stream stream;
    // Steps run 1, 4, 13, 40 and so on, and substr shortens the last piece. Empty input skips the
    // loop, so Final is tested with no Update.
    for (size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1)
      stream.Update(std::string_view(c.input).substr(at, step));
    EXPECT_EQ(stream.FinalHex(), c.sha256) << shown;
  }
}

TEST(DigestTest, HexOfEveryByteValueAndBytesBeyondText) {
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string.
  const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
  EXPECT_EQ(HexLower(bytes), "00017f80abff");
  EXPECT_EQ(HexUpper(bytes), "00017F80ABFF");
  EXPECT_EQ(HexLower(""), "");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string hex = HexUpper(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 6), "000102");
  // Offset 506 is byte 253 at two digits each, so this reads the last three bytes.
  EXPECT_EQ(hex.substr(506), "FDFEFF");
  // The NUL byte inside the data is digested like any other.
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("ab"));
}

TEST(DigestTest, StreamEndsWithItsFinalDigest) {
  Sha256Stream stream;
  stream.Update("abc");
  EXPECT_EQ(HexLower(stream.Final()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(stream.Final(), Error);
}

}  // namespace
}  // namespace nfe
