/*
 * Starts a TLS test server as a child process and steers it for the test that owns it. The
 * constructor makes a CA and a server certificate with the openssl command, spawns the program
 * with its output going to a log, and blocks until a port file appears. The two ports read from
 * that file feed the later calls: the HTTPS port goes into the web-service table, and the
 * scenario, CSC, statistics and reset requests go to the control port. The destructor ends the
 * child and collects its exit status.
 */
#include "tests/fake_sefaz/fake_sefaz_process.h"

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/fake_sefaz/webservices_variant.h"
#include "tests/testing.h"

extern char** environ;

namespace korvana::testing {

namespace {

// Runs the openssl command and turns a non-zero exit into an exception carrying its error output.
// `args` must not be empty, because the message names args[0].
void Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = RunCommand(argv);
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

}  // namespace

FakeSefaz::FakeSefaz(const std::string& work_dir, Options options) : dir_(work_dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_);
  trust_dir_ = dir_ + "/trust";
  fs::create_directories(trust_dir_);
  ca_pem_ = trust_dir_ + "/fake-sefaz-ca.pem";
  const std::string ca_key = dir_ + "/ca.key", key = dir_ + "/server.key",
                    csr = dir_ + "/server.csr", cert = dir_ + "/server.pem",
                    ext = dir_ + "/server.ext";
  // -nodes leaves the key unencrypted, so no passphrase prompt can block the run.
  Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem_,
           "-days", "2", "-subj", "/C=BR/O=Fake SEFAZ/CN=Fake SEFAZ Root CA"});
  Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
           "/C=BR/O=Fake SEFAZ/CN=127.0.0.1"});
  // Clients connect by address, and an address is matched against an IP entry of subjectAltName.
  // The extensions take effect through -extfile when the CA signs the request below.
  WriteFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  Openssl({"x509", "-req", "-in", csr, "-CA", ca_pem_, "-CAkey", ca_key, "-CAcreateserial", "-out",
           cert, "-days", "2", "-extfile", ext});

  const std::string port_file = dir_ + "/ports";
  // A port file left by an earlier run in the same directory would end the wait below at once and
  // supply stale ports, so it is removed before the child starts.
  fs::remove(port_file);
  log_ = dir_ + "/fake_sefaz.log";
  std::vector<std::string> args = {BinaryPath("tests/fake_sefaz/fake_sefaz"),
                                   "--cert",
                                   cert,
                                   "--key",
                                   key,
                                   "--schemas",
                                   ReferencePath("nfe-schemas/PL_010_V1.30"),
                                   "--cstat",
                                   ReferencePath("sefaz/cstat.json"),
                                   "--regras",
                                   SourcePath("tests/fake_sefaz/testdata/regras_validacao.tsv"),
                                   "--webservices-in",
                                   SourcePath("data/webservices.tsv"),
                                   "--port-file",
                                   port_file,
                                   "--scenario",
                                   options.scenario};
  for (const auto& c : options.client_certs) {
    args.push_back("--client-ca");
    args.push_back(c);
  }
  if (!options.checks) args.push_back("--no-checks");
  if (!options.rules) args.push_back("--no-rules");
  args.push_back("--parent-pid");
  args.push_back(std::to_string(getpid()));
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added: stdout is already the log when stderr is duplicated from
  // it, so both streams share one file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(port_file)) {
    int status = 0;
    // WNOHANG makes this return 0 while the child runs. Getting pid_ back means the child has
    // ended and been reaped, so the failure is reported without waiting for the deadline.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("fake_sefaz exited at start: " + Output());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      this->~FakeSefaz();
      throw std::runtime_error("fake_sefaz did not start: " + Output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream(port_file) >> port_ >> control_port_;
}

FakeSefaz::~FakeSefaz() {
  // The guard matters because kill(-1, ...) would signal every process this user may signal.
  // waitpid then blocks until the child has exited, which leaves no zombie.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

std::string FakeSefaz::WriteWebServices(const std::string& dest, const std::string& source) const {
  std::string src = source.empty() ? SourcePath("data/webservices.tsv") : source;
  // The addresses carry this instance's port, so each instance needs a table of its own.
  WriteFile(dest, WebServicesVariant(ReadFile(src), base_url()));
  return dest;
}

void FakeSefaz::SetScenario(const std::string& json) {
  httplib::Client c("127.0.0.1", control_port_);
  auto r = c.Post("/scenario", json, "application/json");
  // A null result means no answer came; a body that is not a JSON object is answered with 400.
  // Both throw.
  if (!r || r->status != 200) throw std::runtime_error("fake_sefaz refused the scenario " + json);
}

void FakeSefaz::RegisterCsc(const std::string& cnpj, const std::string& tp_amb,
                            const std::string& id_token, const std::string& csc) {
  httplib::Client c("127.0.0.1", control_port_);
  const nlohmann::json body = {{"cnpj", cnpj}, {"tpAmb", tp_amb}, {"idToken", id_token},
                               {"csc", csc}};
  auto r = c.Post("/csc", body.dump(), "application/json");
  // The control port answers 400 when the CNPJ, the identifier or the CSC is empty, or when tp_amb
  // is neither "1" nor "2".
  if (!r || r->status != 200) throw std::runtime_error("fake_sefaz refused the CSC of " + cnpj);
}

nlohmann::json FakeSefaz::Stats() const {
  httplib::Client c("127.0.0.1", control_port_);
  auto r = c.Get("/stats");
  if (!r || r->status != 200) throw std::runtime_error("fake_sefaz gave no statistics");
  return nlohmann::json::parse(r->body);
}

// Also takes the server back to its initial scenario, so one set through SetScenario must be sent
// again.
void FakeSefaz::Reset() {
  httplib::Client c("127.0.0.1", control_port_);
  auto r = c.Post("/reset", "", "application/json");
  if (!r || r->status != 200) throw std::runtime_error("fake_sefaz did not reset");
}

// Reads the whole log afresh at each call; a log that cannot be opened gives an empty string.
std::string FakeSefaz::Output() const {
  std::ifstream in(log_);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace korvana::testing
