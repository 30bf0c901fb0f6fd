#include "core/nfe/service/certificado_temporario.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/test_company.h"
#include "tests/testing.h"
#include "toolkit/error.h"
#include "toolkit/signer.h"

namespace korvana::service {
namespace {

namespace fs = std::filesystem;

// The system temporary directory points at a private one for each test, so
// that any file written there would show.
class CertificadoTemporarioTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TMPDIR", tmp_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  size_t FilesInTmp() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(tmp_.path()), {}));
  }
  korvana::testing::TempDir tmp_;
};

TEST_F(CertificadoTemporarioTest, DecodesIntoMemoryAndWritesNoFile) {
  struct Case {
    std::string base64;
    std::string bytes;
  } cases[] = {
      {korvana::testing::Base64Encode(std::string("PKCS\0\x01\x02 certificado", 20)),
       std::string("PKCS\0\x01\x02 certificado", 20)},
      {"YWJj\nZGVm\r\n", "abcdef"},  // line breaks skipped
  };
  for (const auto& c : cases) {
    CertificadoTemporario cert(c.base64);
    EXPECT_EQ(cert.der(), c.bytes);
  }
  EXPECT_THROW(CertificadoTemporario("YWJjZ"), nfe::Error);  // a broken final group
  EXPECT_EQ(FilesInTmp(), 0u);
}

// The signer works from the decoded bytes alone, even where no temporary
// directory can be used at all.
TEST_F(CertificadoTemporarioTest, TheSignerReadsTheCertificateFromMemory) {
  korvana::testing::TempDir certs;
  auto a1 = korvana::testing::MakeTestCertificate(certs.path());
  ::setenv("TMPDIR", (tmp_ / "nao-existe").c_str(), 1);
  CertificadoTemporario cert(a1.pfx_base64);
  nfe::Pkcs12 p12 = nfe::Pkcs12::FromBytes(cert.der(), a1.password);
  EXPECT_EQ(p12.Titular(), testing::kCertificateCn);
}

}  // namespace
}  // namespace korvana::service
