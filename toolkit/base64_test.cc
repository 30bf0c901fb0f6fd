#include "toolkit/base64.h"

#include <gtest/gtest.h>

#include <random>

#include "toolkit/error.h"

namespace nfe {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(Base64Encode(plain), coded) << plain;
    EXPECT_EQ(Base64Decode(coded), plain) << coded;
  }
  EXPECT_EQ(Base64Encode(std::string("\xfb\xff\x00", 3)), "+/8A");
}

TEST(Base64, DecodesLenientLayoutAndRefusesIncompleteGroups) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: must fail
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},   // line breaks skipped
      {" Zm 9v\tYg = = ", "foob"},  // spaces inside groups and padding
      {"Zm9v*Yg==", "foob"},        // any other byte skipped
      {"=Zm8=", "fo"},              // '=' where no padding can stand
      {"Zg==Zm9v", "f"},            // decoding ends at the padding
      {"Zm9vYg==\n", "foob"},
      {"", ""},
      {"\n\r ", ""},
      {"Zg", nullptr},  // unpadded final group
      {"Zm8", nullptr},
      {"Z", nullptr},  // a lone character
      {"Zm9vY", nullptr},
      {"Zg=", nullptr},  // short padding
      {"Z===", nullptr},
      {"Zg=a", nullptr},  // data inside the padding
  };
  for (const auto& c : cases) {
    if (c.out != nullptr) {
      EXPECT_EQ(Base64Decode(c.in), c.out) << c.in;
    } else {
      EXPECT_THROW(Base64Decode(c.in), Error) << c.in;
    }
  }
}

TEST(Base64, RoundTripsEveryLengthOfBinaryData) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 300; ++len) {
    std::string bytes(len, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    std::string coded = Base64Encode(bytes);
    EXPECT_EQ(coded.size() % 4, 0u);
    ASSERT_EQ(Base64Decode(coded), bytes) << len;
    // Wrapped at 64 columns, as PEM and many front ends send it.
    std::string wrapped;
    for (size_t i = 0; i < coded.size(); i += 64) wrapped += coded.substr(i, 64) + "\r\n";
    ASSERT_EQ(Base64Decode(wrapped), bytes) << len;
  }
}

}  // namespace
}  // namespace nfe
