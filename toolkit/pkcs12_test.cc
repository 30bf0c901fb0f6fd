// The A1 certificate's validity and its holder's CNPJ, read from
// certificates made for each case: the CNPJ in the subject CN ("NAME:CNPJ"),
// in the subjectAltName otherName 2.16.76.1.3.3, in both, in neither, and
// the alphanumeric CNPJ.
#include "toolkit/pkcs12.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "tests/test_certificates.h"
#include "tests/testing.h"

namespace nfe {
namespace {

namespace kt = korvana::testing;
using std::chrono::system_clock;

// Positive for an instant ahead, negative for one already past; the cast drops the fraction toward
// zero.
long long SecondsFromNow(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t - system_clock::now()).count();
}

TEST(Pkcs12Test, ReadsTheValidityAsIssued) {
  kt::TempDir dir;
  // Offsets in seconds from now: valid for ten more days, expired since yesterday, and not valid
  // until two days from now.
  struct Case {
    long long from, until;
  } cases[] = {{-3600, 10 * 86400}, {-400 * 86400LL, -86400}, {2 * 86400, 367 * 86400LL}};
  int i = 0;
  for (const Case& c : cases) {
    kt::CertificateSpec spec;
    spec.not_before_seconds = c.from;
    spec.not_after_seconds = c.until;
    auto cert = kt::MakeCertificate(dir.path() + "/" + std::to_string(i++), spec);
    Pkcs12 p = Pkcs12::FromBytes(kt::ReadFile(cert.pfx_path), spec.password);
    // The clock moves on between issuing and reading, and whole seconds lose fractions, so five
    // seconds of difference are allowed.
    EXPECT_LE(std::llabs(SecondsFromNow(p.ValidoDesde()) - c.from), 5) << c.from;
    EXPECT_LE(std::llabs(SecondsFromNow(p.ValidoAte()) - c.until), 5) << c.until;
  }
}

TEST(Pkcs12Test, FindsTheHoldersCnpjInTheAltNameOrTheCommonName) {
  kt::TempDir dir;
  // An empty san leaves the common name as the one source. "A:B COMERCIO LTDA:33333333000191"
  // proves that the last colon splits, since the first would give "B COMERCIO
  // LTDA:33333333000191". "EMPRESA:123" has a colon too, but three characters are no CNPJ.
  struct Case {
    const char* name;
    std::string cn, san, expected;
  } cases[] = {
      {"common name", "EMPRESA TESTE LTDA:11111111000191", "", "11111111000191"},
      {"otherName only", "EMPRESA TESTE LTDA", "22222222000191", "22222222000191"},
      {"otherName wins", "EMPRESA TESTE LTDA:11111111000191", "22222222000191", "22222222000191"},
      {"colon in the name", "A:B COMERCIO LTDA:33333333000191", "", "33333333000191"},
      {"alphanumeric", "NOVA EMPRESA LTDA:12ABC34501DE35", "", "12ABC34501DE35"},
      {"none", "EMPRESA SEM CNPJ", "", ""},
      {"not a CNPJ", "EMPRESA:123", "", ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kt::CertificateSpec spec;
    spec.cn = c.cn;
    spec.san_cnpj = c.san;
    auto cert = kt::MakeCertificate(dir.path() + "/" + std::to_string(i++), spec);
    Pkcs12 p = Pkcs12::FromBytes(kt::ReadFile(cert.pfx_path), spec.password);
    EXPECT_EQ(p.CnpjDoTitular(), c.expected);
    // Titular gives the common name whole, with any ":CNPJ" ending still on it.
    EXPECT_EQ(p.Titular(), c.cn);
  }
}

}  // namespace
}  // namespace nfe
