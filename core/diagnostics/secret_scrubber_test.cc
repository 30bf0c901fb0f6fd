/*
 * Loads one scrubber with long, short, empty and certificate-sized values and compares whole
 * outputs, including texts that must stay unchanged.
 */
#include "core/diagnostics/secret_scrubber.h"

#include <gtest/gtest.h>

namespace korvana::diagnostics {
namespace {

TEST(SecretScrubberTest, RemovesEveryKnownSecret) {
  std::string cert;
  // 31 and 64 share no factor, so the text runs through all 64 characters and then repeats: the
  // pieces cut from it are equal.
  for (int i = 0; i < 300; ++i) cert += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 31) % 64];
  SecretScrubber s;
  s.add("Senha#A-1f2e");
  s.add("CSCHOMA0123456789");
  s.add("");  // ignored
  s.add("123");  // short: only where it stands alone
  s.add(cert);
  struct Case {
    std::string in, out;
  };
  // The last input starts on a piece boundary and is 130 characters long: two whole pieces become
  // markers and the remaining two characters stay.
  const Case cases[] = {
      {"nada secreto aqui", "nada secreto aqui"},
      {"senha Senha#A-1f2e recusada", "senha [removido] recusada"},
      {"Senha#A-1f2eSenha#A-1f2e", "[removido][removido]"},
      {"csc=CSCHOMA0123456789;", "csc=[removido];"},
      {"pin 123 errado", "pin [removido] errado"},
      {"nota 41231234 número 1234", "nota 41231234 número 1234"},
      {"123", "[removido]"},
      {"cert " + cert + " fim", "cert [removido] fim"},
      // Part of the certificate: each whole 64-character piece goes.
      {cert.substr(64, 130), "[removido][removido]" + cert.substr(192, 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(s.scrub(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvana::diagnostics
