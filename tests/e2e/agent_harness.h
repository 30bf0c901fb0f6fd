// The agent's fiscal HTTP API in the test process, against a fake SEFAZ.
//
// AgentHarness::Get() builds, once per test process: a private temporary
// directory (TMPDIR points into it, so every certificate file the service
// writes lands there), a private working directory (logs/pendencias.json and
// storage/xmls below it), two companies with their own A1 test certificates,
// passwords and CSC tokens, a fake SEFAZ child process that accepts both
// certificates, a web-service table naming it, and a real http::App with the
// fiscal routes on a free loopback port; the fake also accepts every client
// certificate of a test CA (client_ca). It lives until the process ends.
//
// Every answer Post and Get receive is checked against the agent's OpenAPI
// document (tests/openapi/openapi_check.h); the mismatches wait in
// TakeContractProblems for the test to fail on.
//
// OutputCapture sends the process's standard output and error to a file
// while it lives (the agent's console lines, log records and failure texts),
// so tests can read them and check that no secret reached them.
//
// Not thread-safe beyond what each member says: tests call it from their
// main thread; the HTTP client helpers may be used from many threads.
#ifndef KORVANA_TESTS_E2E_AGENT_HARNESS_H_
#define KORVANA_TESTS_E2E_AGENT_HARNESS_H_

#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/fiscal_routes/fiscal_parts.h"
#include "core/config/json.h"
#include "core/http/app.h"
#include "tests/fake_sefaz/fake_sefaz_process.h"
#include "tests/openapi/openapi_check.h"
#include "tests/test_certificates.h"
#include "tests/testing.h"

namespace korvana::e2e {

struct Company {
  std::string id;
  std::string password;      // the certificate's password (a secret)
  std::string csc;           // homologation CSC (a secret)
  std::string csc_producao;  // production CSC (a secret)
  std::string cnpj;
  testing::TestCertificate cert;
};

struct Answer {
  int status = 0;
  Json body;
};

// A company with its own A1 test certificate (made with openssl in
// root/cert-{id}), a random password and random CSC tokens; `tag` "B" makes
// the PKCS#12 file with the legacy ciphers.
Company MakeCompany(const std::string& root, const std::string& id, const std::string& cnpj,
                    const std::string& tag);
// The "POST /api/fiscal/init" record of store `id`: `company`'s certificate,
// CNPJ and CSC tokens, named after `tag`, in Curitiba, under tax regime `crt`.
Json StoreRecord(const Company& company, const std::string& id, const std::string& tag,
                 int crt = 1);
// The "POST /api/fiscal/init" body that registers the store `records`, with
// the technical responsible every test uses.
Json InitBodyFor(const Json& records);
// The body that registers `companies`, each as its own store.
Json InitBody(const std::vector<Company>& companies);
// A sale of two items (12.25) for `company`, number `number`, a fresh documentId.
Json SampleSale(const Company& company, int number, const std::string& model = "65");

class AgentHarness {
 public:
  struct Options {
    bool sefaz_checks = true;  // schema and signature checks of the fake SEFAZ
    // A second fake SEFAZ serving the NF-e (model 55) services, so that
    // NF-e and NFC-e calls are spread over two servers.
    bool second_sefaz_for_nfe = false;
  };
  static AgentHarness& Get(Options options);
  static AgentHarness& Get() { return Get(Options()); }

  const Company& loja_a() const { return companies_[0]; }
  const Company& loja_b() const { return companies_[1]; }
  std::vector<std::string> Secrets() const;
  // The PEM files of the companies' certificates (what signatures must verify with).
  std::vector<std::string> TrustedPems() const;
  // A certificate authority the fake SEFAZ accepts client certificates of,
  // for tests that make certificates of their own (test_certificates.h);
  // TrustedPems() holds it. Trust adds the PEM of another certificate there.
  const testing::TestCa& client_ca() const { return client_ca_; }
  void Trust(const std::string& cert_pem_path);

  // Every XML (decoded xmlBase64) of the agent's answers since the last call.
  std::vector<std::string> TakeAnsweredXml();
  // Every answer since the last call (of Post and Get) that does not match
  // the agent's OpenAPI document (docs/openapi.json): the route, method and
  // status, the JSON path of the mismatch and the answer.
  std::vector<std::string> TakeContractProblems();

  testing::FakeSefaz& sefaz() { return *sefaz_; }
  const std::string& tmp_dir() const { return tmp_dir_; }
  const std::string& work_dir() const { return work_dir_; }
  int port() const { return port_; }
  // The secret the agent's home page sends back with its actions.
  const std::string& page_token() const { return app_->page_token(); }

  // The web-service table naming the fake SEFAZ, and one naming a loopback
  // port where nothing listens; UseTable switches the agent between them.
  const std::string& sefaz_table() const { return sefaz_table_; }
  std::string DeadTable();
  void UseTable(const std::string& path);

  // POSTs / GETs on the agent (thread-safe: a client per call, or the
  // caller's own keep-alive client, used by one thread at a time).
  Answer Post(const std::string& path, const Json& body) const;
  Answer Post(httplib::Client& client, const std::string& path, const Json& body) const;
  std::unique_ptr<httplib::Client> KeepAliveClient() const;
  Answer Get(const std::string& path) const;

  // The agent's fiscal parts, over the working directory's files.
  FiscalParts& fiscal() const { return *fiscal_; }

  // The .pfx files in the private temporary directory.
  std::vector<std::string> PfxFiles() const;
  // An archive file's path below the working directory.
  std::string ArchivePath(const std::string& company, const std::string& name) const;

  // A new NFC-e (model "65") or NF-e ("55") request for `company` with a
  // fresh documentId and number. Thread-safe.
  Json Sale(const Company& company, const std::string& model = "65");

  // Registers both companies ("POST /api/fiscal/init"), as at start and as a
  // front end does again after the agent restarts.
  void InitCompanies();

  ~AgentHarness();

 private:
  explicit AgentHarness(Options options);
  void CheckContract(const std::string& method, const std::string& path,
                     const httplib::Response& r) const;
  std::string WriteTable(const std::string& path, const std::string& base,
                         const std::string& nfe_base) const;

  std::string root_, tmp_dir_, work_dir_, sefaz_table_;
  std::vector<Company> companies_;
  testing::TestCa client_ca_;
  std::vector<std::string> extra_pems_;  // guarded by answered_mu_
  std::unique_ptr<testing::FakeSefaz> sefaz_, sefaz_nfe_;
  std::string trust_dir_;
  std::unique_ptr<FiscalParts> fiscal_;  // outlives app_'s requests
  std::unique_ptr<http::App> app_;
  std::thread server_;
  int port_ = 0;
  std::atomic<int> next_number_{1000};
  mutable std::mutex answered_mu_;
  mutable std::vector<std::string> answered_xml_;  // guarded by answered_mu_
  mutable std::vector<std::string> contract_problems_;  // guarded by answered_mu_
};

class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();  // restores the streams (if Stop was not called)
  // Restores standard output and error and gives what was written meanwhile.
  std::string Stop();
  // What was written so far (the capture goes on).
  std::string Peek() const;

 private:
  int saved_out_ = -1, saved_err_ = -1;
  std::string path_;
  bool stopped_ = false;
};

// Lays out `agent_dir` as an installed agent whose SEFAZ is `sefaz`: the
// built Korvana copied in, templates/, docs/openapi.json and the data tables linked from the
// source tree, but for a web-service table naming the fake, and the fake's CA
// in certs/. For tests that start the real agent as a program.
void LayOutAgentFor(const testing::FakeSefaz& sefaz, const std::string& agent_dir);

// Decodes Base64 text (as the agent's answers carry it).
std::string FromBase64(const std::string& text);

}  // namespace korvana::e2e

#endif  // KORVANA_TESTS_E2E_AGENT_HARNESS_H_
