// A1 look-alike certificates with chosen validity and subject, made with
// OpenSSL's library in the test itself (never committed): a test CA, and
// certificates it issues (or self-signed ones) whose notBefore/notAfter lie
// where the test wants them relative to now, whose subject CN is
// "NAME:CNPJ" as ICP-Brasil e-CNPJ certificates carry it, and which may hold
// the CNPJ in the subjectAltName otherName 2.16.76.1.3.3 as well.
//
// Plain functions writing files below the directory they are given; safe
// from any thread for distinct directories.
#ifndef KORVANA_TESTS_TEST_CERTIFICATES_H_
#define KORVANA_TESTS_TEST_CERTIFICATES_H_

#include <string>

#include "tests/testing.h"

namespace korvana::testing {

// A certificate authority for test certificates: its PEM certificate and key.
struct TestCa {
  std::string cert_pem_path;
  std::string key_pem_path;
};
// Makes ca.pem and ca.key (RSA-2048, valid from a day ago for ten years) in `dir`.
TestCa MakeTestCa(const std::string& dir, const std::string& name = "AC TESTE KORVANA");

struct CertificateSpec {
  std::string cn = kCertificateCn;  // subject common name
  std::string san_cnpj;             // the otherName 2.16.76.1.3.3 when not empty
  long long not_before_seconds = -3600;          // relative to now
  long long not_after_seconds = 365LL * 86400;   // relative to now
  const TestCa* issuer = nullptr;                // self-signed when null
  std::string password = "1234";
};

// Writes key.pem, cert.pem and a1.pfx (modern PKCS#12 ciphers) in `dir`.
// Throws std::runtime_error when OpenSSL fails.
TestCertificate MakeCertificate(const std::string& dir, const CertificateSpec& spec);

}  // namespace korvana::testing

#endif  // KORVANA_TESTS_TEST_CERTIFICATES_H_
