// Test helper: runs the fake SEFAZ program (fake_sefaz) as a child process on
// free loopback ports, with its own server certificate issued by a test CA,
// and drives it through its control port.
//
// Typical use:
//   TempDir dir;
//   TestCertificate a1 = MakeTestCertificate(dir.path());
//   FakeSefaz sefaz(dir / "sefaz", {.client_certs = {a1.cert_pem_path}});
//   sefaz.WriteWebServices(dir / "webservices.tsv");   // table naming the fake
//   ComunicacaoSefaz client("SP", a1.pfx_path, "1234", true, table, sefaz.trust_dir());
//   sefaz.SetScenario(R"({"autorizacao": "204", "consulta": "150"})");
//
// Ownership: the object owns the child process and stops it (SIGTERM, then
// waits) when destroyed. Not thread-safe; Stats/SetScenario may be called
// while other threads talk to the fake server.
#ifndef KORVANA_TESTS_FAKE_SEFAZ_FAKE_SEFAZ_PROCESS_H_
#define KORVANA_TESTS_FAKE_SEFAZ_FAKE_SEFAZ_PROCESS_H_

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvana::testing {

class FakeSefaz {
 public:
  struct Options {
    // PEM files of the client certificates (or their CAs) the server accepts.
    std::vector<std::string> client_certs;
    // Initial scenario (see tests/fake_sefaz/fake_sefaz.cc for the keys).
    std::string scenario = "{}";
    // false: no schema, signature, content-type or rule checks (benchmarks).
    bool checks = true;
    // false: no business-rule checks (tests of a client over frozen fixtures).
    bool rules = true;
  };

  // `work_dir` is created if needed and holds the certificates, the port file
  // and the program's output. Throws std::runtime_error when the program does
  // not come up within 60 seconds.
  FakeSefaz(const std::string& work_dir, Options options);
  ~FakeSefaz();
  FakeSefaz(const FakeSefaz&) = delete;
  FakeSefaz& operator=(const FakeSefaz&) = delete;

  int port() const { return port_; }
  int control_port() const { return control_port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // A directory holding only the PEM of the CA that issued the server's
  // certificate: the trust directory a client needs to accept the fake.
  const std::string& trust_dir() const { return trust_dir_; }
  const std::string& ca_pem() const { return ca_pem_; }

  // Writes the project's web-service table (`source`, by default the source
  // tree's data/webservices.tsv) with every address naming this server.
  // Returns `dest`.
  std::string WriteWebServices(const std::string& dest, const std::string& source = "") const;

  void SetScenario(const std::string& json);
  // Registers a company's CSC (the QR-code hashes of its NFC-e in `tp_amb`
  // with identifier `id_token` are checked against it).
  void RegisterCsc(const std::string& cnpj, const std::string& tp_amb,
                   const std::string& id_token, const std::string& csc);
  nlohmann::json Stats() const;  // connections, resumed, requests, check_failures, last
  void Reset();                  // forgets documents and statistics
  std::string Output() const;    // what the program wrote so far

 private:
  std::string dir_, trust_dir_, ca_pem_, log_;
  pid_t pid_ = -1;
  int port_ = 0, control_port_ = 0;
};

}  // namespace korvana::testing

#endif  // KORVANA_TESTS_FAKE_SEFAZ_FAKE_SEFAZ_PROCESS_H_
