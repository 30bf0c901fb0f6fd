#include "core/nfe/service/certificado_temporario.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/testing.h"
#include "toolkit/error.h"

namespace korvana::service {
namespace {

namespace fs = std::filesystem;

// Points the system temporary directory at a private one for each test.
class CertificadoTemporarioTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TMPDIR", tmp_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  size_t FilesInTmp() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(tmp_.path()), {}));
  }
  korvana::testing::TempDir tmp_;
};

TEST_F(CertificadoTemporarioTest, WritesDecodedBytesOwnerOnlyAndRemovesAtScopeEnd) {
  const std::string bytes("PKCS\0\x01\x02 certificado", 20);
  std::string path;
  {
    CertificadoTemporario cert(korvana::testing::Base64Encode(bytes));
    path = cert.path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(tmp_.path()));
    EXPECT_EQ(fs::path(path).extension(), ".pfx");
    EXPECT_EQ(korvana::testing::ReadFile(path), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(FilesInTmp(), 0u);
}

TEST_F(CertificadoTemporarioTest, EachScopeGetsItsOwnFile) {
  CertificadoTemporario a(korvana::testing::Base64Encode("a"));
  CertificadoTemporario b(korvana::testing::Base64Encode("a"));
  EXPECT_NE(a.path(), b.path());
  EXPECT_EQ(FilesInTmp(), 2u);
}

TEST_F(CertificadoTemporarioTest, RemovedWhenTheOperationThrows) {
  std::string path;
  try {
    CertificadoTemporario cert(korvana::testing::Base64Encode("x"));
    path = cert.path();
    throw std::runtime_error("falha no meio da operação");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(path.empty());
  EXPECT_EQ(FilesInTmp(), 0u);
}

TEST_F(CertificadoTemporarioTest, LineBreaksAreSkippedButABrokenGroupFailsBeforeAnyFile) {
  CertificadoTemporario ok("YWJj\nZGVm\r\n");
  EXPECT_EQ(korvana::testing::ReadFile(ok.path()), "abcdef");
  EXPECT_THROW(CertificadoTemporario("YWJjZ"), nfe::Error);
  EXPECT_EQ(FilesInTmp(), 1u);  // only `ok`
}

TEST_F(CertificadoTemporarioTest, AFailedWriteLeavesNoFile) {
  // A file-size limit below the certificate's size makes the write fail.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(CertificadoTemporario(korvana::testing::Base64Encode(std::string(4096, 'c'))),
               std::runtime_error);
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(FilesInTmp(), 0u);
}

TEST_F(CertificadoTemporarioTest, AnUnusableTemporaryDirectoryIsAClearFailure) {
  ::setenv("TMPDIR", (tmp_ / "nao-existe").c_str(), 1);
  try {
    CertificadoTemporario cert(korvana::testing::Base64Encode("x"));
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("certificado"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace korvana::service
