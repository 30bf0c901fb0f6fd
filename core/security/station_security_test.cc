#include "core/security/station_security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>

#include "core/config/config.h"
#include "core/security/agent_version.h"
#include "port/env.h"
#include "tests/testing.h"

namespace korvana {
namespace {

int mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Verifies a hex signature with the openssl command line: RSA-PSS, SHA-256,
// MGF1-SHA-256 and the given salt length ("222" or "auto").
bool openssl_verifies(const testing::TempDir& dir, const std::string& public_pem,
                     const std::string& payload, const std::string& hex_signature,
                     const std::string& saltlen = "222") {
  testing::WriteFile(dir / "pub.pem", public_pem);
  testing::WriteFile(dir / "payload.bin", payload);
  std::string sig;
  for (size_t i = 0; i + 1 < hex_signature.size(); i += 2)
    sig.push_back(static_cast<char>(std::stoi(hex_signature.substr(i, 2), nullptr, 16)));
  testing::WriteFile(dir / "sig.bin", sig);
  auto r = testing::RunCommand(
      {"openssl", "dgst", "-sha256", "-binary", "-out", dir / "digest.bin", dir / "payload.bin"});
  if (r.exit_code != 0) return false;
  r = testing::RunCommand({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", dir / "pub.pem",
                           "-in", dir / "digest.bin", "-sigfile", dir / "sig.bin", "-pkeyopt",
                           "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:" + saltlen,
                           "-pkeyopt", "digest:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"});
  return r.exit_code == 0 && r.out.find("Signature Verified Successfully") != std::string::npos;
}

TEST(StationSecurityTest, FirstStartCreatesAnOwnerOnlyKeyThatTheNextStartLoads) {
  testing::TempDir dir;
  const std::string key = dir / config::KEY_FILE;
  ::umask(0);  // even with a permissive umask the file never has more than 0600
  std::string first_public;
  {
    StationSecurity sec(Env::Default(), key);
    EXPECT_EQ(sec.security_source(), "FILE");
    ASSERT_TRUE(sec.public_key_pem());
    first_public = *sec.public_key_pem();
  }
  ::umask(022);
  EXPECT_EQ(mode_of(key), 0600);
  const std::string pem = testing::ReadFile(key);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "unencrypted PKCS#8";
  EXPECT_EQ(pem.substr(pem.size() - 26), "-----END PRIVATE KEY-----\n");

  // 2048 bits, exponent 65537, and the public text is the standard PEM block.
  auto r = testing::RunCommand({"openssl", "pkey", "-in", key, "-noout", "-text"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Private-Key: (2048 bit, 2 primes)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("publicExponent: 65537"), std::string::npos);
  r = testing::RunCommand({"openssl", "pkey", "-in", key, "-pubout"});
  EXPECT_EQ(r.out, first_public);
  EXPECT_TRUE(std::regex_match(first_public,
                               std::regex("-----BEGIN PUBLIC KEY-----\n([A-Za-z0-9+/]{64}\n)+"
                                          "[A-Za-z0-9+/=]{1,64}\n-----END PUBLIC KEY-----\n")));

  // Restart: same key, and a loaded file keeps the mode it has.
  ::chmod(key.c_str(), 0644);
  StationSecurity again(Env::Default(), key);
  EXPECT_EQ(again.security_source(), "FILE");
  EXPECT_EQ(again.public_key_pem(), first_public);
  EXPECT_EQ(mode_of(key), 0644);
}

TEST(StationSecurityTest, UnusableKeyFilesAreLeftByteForByteAndNothingIsSigned) {
  testing::TempDir dir;
  const std::string key = dir / config::KEY_FILE;
  // An encrypted key must not prompt for a password; it is simply unusable.
  auto enc = testing::RunCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                  "rsa_keygen_bits:1024", "-aes-128-cbc", "-pass", "pass:x"});
  ASSERT_EQ(enc.exit_code, 0) << enc.err;
  const std::string cases[] = {
      "garbage\x00\xff not a key at all\n",
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
      enc.out,
      "",
  };
  for (const std::string& content : cases) {
    testing::WriteFile(key, content);
    ::chmod(key.c_str(), 0640);
    StationSecurity sec(Env::Default(), key);
    EXPECT_EQ(sec.security_source(), "UNKNOWN");
    EXPECT_FALSE(sec.public_key_pem());
    EXPECT_FALSE(sec.has_key());
    EXPECT_THROW(sec.sign_payload("x"), std::runtime_error);
    EXPECT_EQ(testing::ReadFile(key), content);
    EXPECT_EQ(mode_of(key), 0640);
  }
}

TEST(StationSecurityTest, KeyThatCannotBeWrittenFailsCreationAndLeavesNoFile) {
  testing::TempDir dir;
  const std::string key = dir / (std::string("missing-dir/") + config::KEY_FILE);
  EXPECT_THROW(StationSecurity(Env::Default(), key), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(key));
  // A dangling symbolic link in the key's place is not followed.
  const std::string link = dir / config::KEY_FILE;
  std::filesystem::create_symlink(dir / "elsewhere", link);
  EXPECT_THROW(StationSecurity(Env::Default(), link), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(StationSecurityTest, SignaturesArePssWithSha256AndA222ByteSalt) {
  testing::TempDir dir;
  StationSecurity sec(Env::Default(), dir / config::KEY_FILE);
  const std::string payload = "S\xc3\xa3o Paulo {\"total\": 10.00}\n ";
  const std::string a = sec.sign_payload(payload);
  const std::string b = sec.sign_payload(payload);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{512}")));
  EXPECT_NE(a, b) << "a fresh salt for every signature";
  EXPECT_TRUE(openssl_verifies(dir, *sec.public_key_pem(), payload, a));
  EXPECT_TRUE(openssl_verifies(dir, *sec.public_key_pem(), payload, b, "auto"));
  EXPECT_FALSE(openssl_verifies(dir, *sec.public_key_pem(), payload, a, "32"));
  EXPECT_FALSE(openssl_verifies(dir, *sec.public_key_pem(), payload + "x", a));
}

TEST(StationSecurityTest, FingerprintIsTheDigestOfSystemHostAndAdapterAddress) {
  // Windows-CAIXA01-112394521950 (adapter 00:1A:2B:3C:4D:5E).
  auto r =
      testing::RunCommand({"openssl", "dgst", "-sha256", "-r"}, "Windows-CAIXA01-112394521950");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(StationSecurity::fingerprint_of("Windows", "CAIXA01", 0x001A2B3C4D5Eull),
            r.out.substr(0, 64));
  EXPECT_NE(StationSecurity::fingerprint_of("Windows", "CAIXA02", 0x001A2B3C4D5Eull),
            r.out.substr(0, 64));

  testing::TempDir dir;
  StationSecurity one(Env::Default(), dir / config::KEY_FILE);
  StationSecurity two(Env::Default(), dir / config::KEY_FILE);
  EXPECT_TRUE(std::regex_match(one.machine_fingerprint(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(one.machine_fingerprint(), two.machine_fingerprint());
}

TEST(AgentVersionTest, ReadsTheTrimmedVersionFileOrDev) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string expected;
  } cases[] = {
      {"version and line break", "1.4.2\n", "1.4.2"},
      {"surrounding blanks", " \t2.0.0-rc1 \r\n", "2.0.0-rc1"},
      {"empty file", "", ""},
      {"no file", std::nullopt, "dev"},
      {"not text",
       std::string("\xff\xfe"
                   "1\x00",
                   4),
       "dev"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    if (c.content) testing::WriteFile(dir / "version.txt", *c.content);
    EXPECT_EQ(security::read_agent_version(dir.path()), c.expected) << c.name;
  }
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "version.txt");  // unreadable
  EXPECT_EQ(security::read_agent_version(dir.path()), "dev");
}

}  // namespace
}  // namespace korvana
