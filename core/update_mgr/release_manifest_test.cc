// The manifest reader: exactly the five lines, nothing looser; and the
// versions it orders.
#include "core/update_mgr/release_manifest.h"
#include "toolkit/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace korvana::update {
namespace {

// Must stay above kGood, which is built from it: within one file, such constants are initialised
// in the order they are written.
const std::string kSha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kGood = "format=korvana-release-1\nversion=1.4.10\nplatform=linux-amd64\n"
                          "size=48213504\nsha256=" + kSha + "\n";

// The second text holds the same lines in reverse, so both must give the same four fields.
TEST(ReleaseManifestTest, ReadsTheFiveLinesInAnyOrder) {
  for (const std::string& text :
       {kGood, "sha256=" + kSha + "\nsize=48213504\nplatform=linux-amd64\nversion=1.4.10\n"
               "format=korvana-release-1\n"}) {
    std::string error;
    auto m = parse_release_manifest(text, &error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->version, "1.4.10");
    EXPECT_EQ(m->platform, "linux-amd64");
    EXPECT_EQ(m->size, 48213504u);
    EXPECT_EQ(m->sha256, kSha);
  }
  // The smallest accepted forms: a version without a dot and a size of "0", which the rule against
  // leading zeros must let through. The null error pointer is allowed because the reader tests it
  // before writing.
  auto zero = parse_release_manifest(
      "format=korvana-release-1\nversion=1\nplatform=windows-amd64\nsize=0\nsha256=" + kSha + "\n",
      nullptr);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->size, 0u);
}

// Each text and a part of the fault it is refused with.
TEST(ReleaseManifestTest, RefusesAnythingElseNamingTheFault) {
  auto replaced = [](const std::string& from, const std::string& to) {
    std::string s = kGood;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Several cases sit one step past a limit: nine version parts where eight are allowed, a size of
  // 16 digits where 15 are, and digests of 63 and 65 characters. The expected fragments also pin
  // the order of the checks. The last text has a line without '=', yet must be refused for its
  // length, because the size is tested before any line is read.
  const std::pair<std::string, std::string> cases[] = {
      {"", "vazio"},
      {kGood.substr(0, kGood.size() - 1), "sem LF"},
      {replaced("\n", "\r\n"), "linha 1: caractere não permitido"},
      {replaced("version=1.4.10", "version= 1.4.10"), "linha 2: caractere não permitido"},
      {replaced("version=1.4.10", "version=1.4.10\t"), "linha 2: caractere não permitido"},
      {replaced("version=1.4.10", "version=1.4.10\xc3\xa9"), "linha 2: caractere não permitido"},
      {replaced("\nversion", "\n\nversion"), "linha 2: falta '='"},
      {"#comment\n" + kGood, "linha 1: falta '='"},
      {kGood + "version=9.9\n", "linha 6: chave \"version\" repetida"},
      {kGood + "url=http://x\n", "chave desconhecida \"url\""},
      {replaced("version=", "Version="), "chave desconhecida \"Version\""},
      {replaced("platform=linux-amd64\n", ""), "falta a chave \"platform\""},
      {replaced("korvana-release-1", "korvana-release-2"), "format \"korvana-release-2\""},
      {replaced("1.4.10", "1.4.10-beta"), "version \"1.4.10-beta\""},
      {replaced("1.4.10", ""), "version \"\""},
      {replaced("1.4.10", "1..4"), "version \"1..4\""},
      {replaced("1.4.10", "1.2.3.4.5.6.7.8.9"), "version"},
      {replaced("linux-amd64", "Linux"), "platform \"Linux\""},
      {replaced("linux-amd64", ""), "platform \"\""},
      {replaced("48213504", "-1"), "size \"-1\""},
      {replaced("48213504", "048213504"), "size \"048213504\""},
      {replaced("48213504", "0x10"), "size \"0x10\""},
      {replaced("48213504", "1234567890123456"), "size"},
      {replaced("48213504", ""), "size \"\""},
      {replaced(kSha, kSha.substr(1)), "sha256"},
      {replaced(kSha, kSha + "0"), "sha256"},
      {replaced(kSha, "9F86" + kSha.substr(4)), "sha256"},
      {kGood + std::string(5000, '#') + "\n", "maior que 4096"},
  };
  // The trace prints the text of the failing case, since all cases share the same two
  // expectations; the second one makes sure that the refusal came from the intended rule and not
  // from another.
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(parse_release_manifest(text, &error));
    EXPECT_NE(error.find(fault), std::string::npos) << error;
  }
}

TEST(ReleaseManifestTest, VersionsCompareAsDottedNumbers) {
  // Compared as text, "1.10" would come before "1.9"; the parts have to be compared as numbers.
  EXPECT_EQ(compare_versions("1.10", "1.9"), 1);
  EXPECT_EQ(compare_versions("1.2", "1.2.0"), 0);
  EXPECT_EQ(compare_versions("0.9", "1"), -1);
  // An unreadable version on either side gives no order at all, which is distinct from 0, the
  // answer for equal versions.
  EXPECT_EQ(compare_versions("dev", "1.0"), std::nullopt);
  EXPECT_EQ(compare_versions("1.0", ""), std::nullopt);
}

TEST(ReleaseManifestTest, Sha256OfPiecesIsTheDigestOfTheWhole) {
  nfe::Sha256Stream whole, pieces;
  whole.Update("test");
  pieces.Update("te");
  // An empty piece in the middle must leave the digest unchanged.
  pieces.Update("");
  pieces.Update("st");
  EXPECT_EQ(whole.FinalHex(), kSha);  // SHA-256("test")
  EXPECT_EQ(pieces.FinalHex(), kSha);
  // Checks just the "<system>-<cpu>" shape, so the test holds on whichever platform it is built
  // for.
  EXPECT_NE(std::string(this_platform()).find('-'), std::string::npos);
}

}  // namespace
}  // namespace korvana::update
