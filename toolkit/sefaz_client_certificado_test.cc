// A client certificate the SEFAZ server refuses in the TLS handshake, as the
// fake SEFAZ (like a real one) refuses an expired or not yet valid
// certificate and one of an authority it does not know: the client throws
// CertificadoRecusado, never SefazUnreachable (which would be taken for an
// outage), and the log names the refusal without any secret.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>

#include "tests/fake_sefaz/fake_sefaz_process.h"
#include "tests/test_certificates.h"
#include "tests/test_company.h"
#include "tests/testing.h"
#include "toolkit/sefaz_client.h"
#include "toolkit/webservices.h"

namespace nfe {
namespace {

namespace kt = korvana::testing;

constexpr const char* kSenhaDoCertificado = "Senha-Do-Certificado-7";

TEST(SefazClientCertificadoTest, ARefusedClientCertificateIsNoOutage) {
  kt::TempDir dir;
  const kt::TestCa ca = kt::MakeTestCa(dir / "ca");
  const kt::TestCa other_ca = kt::MakeTestCa(dir / "other-ca", "AC DESCONHECIDA");
  kt::FakeSefaz sefaz(dir / "sefaz", {.client_certs = {ca.cert_pem_path}, .rules = false});
  WebServices table = WebServices::Load(sefaz.WriteWebServices(dir / "ws.tsv"));

  struct Case {
    const char* name;
    long long from, until;
    const kt::TestCa* issuer;
    const char* alert;  // "" when SEFAZ accepts the certificate
  } cases[] = {
      {"valid", -3600, 365 * 86400LL, &ca, ""},
      {"expired", -400 * 86400LL, -86400, &ca, "certificate expired"},
      {"not yet valid", 86400, 400 * 86400LL, &ca, "bad certificate"},
      {"unknown authority", -3600, 365 * 86400LL, &other_ca, "unknown CA"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kt::CertificateSpec spec;
    spec.not_before_seconds = c.from;
    spec.not_after_seconds = c.until;
    spec.issuer = c.issuer;
    spec.password = kSenhaDoCertificado;
    const kt::TestCertificate cert = kt::MakeCertificate(dir / ("c" + std::to_string(i++)), spec);

    std::ostringstream log_text;
    auto old = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text)));
    ComunicacaoSefaz client("SP", cert.pfx_path, kSenhaDoCertificado, true, table,
                            sefaz.trust_dir());
    try {
      RespostaHttp r = client.ConsultarStatusServico("nfce");
      EXPECT_STREQ(c.alert, "") << "answered HTTP " << r.http_status;
    } catch (const CertificadoRecusado& e) {
      EXPECT_NE(std::string(e.what()).find(c.alert), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("não é uma queda"), std::string::npos) << e.what();
      EXPECT_NE(log_text.str().find(e.what()), std::string::npos);
      EXPECT_STRNE(c.alert, "") << e.what();
    } catch (const SefazUnreachable& e) {
      ADD_FAILURE() << "taken for an outage: " << e.what();
    }
    spdlog::set_default_logger(old);
    EXPECT_EQ(log_text.str().find(kSenhaDoCertificado), std::string::npos);
    EXPECT_EQ(log_text.str().find("SEFAZ inacess"), std::string::npos) << log_text.str();
  }
  // Only the valid certificate got a request through.
  EXPECT_EQ(sefaz.Stats()["requests"].value("NFeStatusServico4", 0), 1) << sefaz.Stats().dump();
}

}  // namespace
}  // namespace nfe
