/*
 * Runs the agent's fiscal routes inside the test process on a free loopback port, with one or two
 * fake SEFAZ servers behind them. The order of the setup matters: certificates, fakes and the web
 * services table come first, then the temporary and working directories, then the routes, and last
 * the companies' registration over HTTP. Requests made through Post and Get are held against the
 * OpenAPI document, and the problems found and the XML returned wait in lists under one mutex
 * until a test takes them. The rest builds sample bodies, captures the process's output and lays
 * out a directory for running the agent as a separate program.
 */
#include "tests/e2e/agent_harness.h"

#include "tests/fake_sefaz/webservices_variant.h"
#include "tests/test_company.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "api/fiscal_routes/fiscal_routes.h"
#include "core/store/pending_store.h"
#include "core/config/config.h"
#include "api/fiscal_routes/fiscal_parts_testing.h"
#include "core/nfe/service/nfe_service.h"
#include "toolkit/base64.h"
#include "toolkit/digest.h"

namespace korvana::e2e {

namespace fs = std::filesystem;

namespace {

// mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
// buffer, and it creates the directory for this user only. It runs before TMPDIR is changed, so
// the root lies in the system's usual place.
std::string NewRoot() {
  std::string tmpl = (fs::temp_directory_path() / "korvana-e2e-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Gives exactly n hex digits, also for an odd n: for 3 it draws two bytes, which make four digits,
// and cuts the last one. The lock covers the one generator that all threads share.
std::string RandomHex(size_t n) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  static std::mt19937_64 rng(std::random_device{}());
  std::string bytes;
  for (size_t i = 0; i < (n + 1) / 2; ++i) bytes += static_cast<char>(rng() & 0xff);
  return nfe::HexLower(bytes).substr(0, n);
}

}  // namespace

// The secrets are random in each run, so a search for them in logs or files cannot match some
// fixed text. Tag "B" asks for the legacy kind of certificate file, so the two standard companies
// cover both kinds.
Company MakeCompany(const std::string& root, const std::string& id, const std::string& cnpj,
                    const std::string& tag) {
  Company c;
  c.id = id;
  c.cnpj = cnpj;
  c.password = "Senha#" + tag + "-" + RandomHex(10);
  c.csc = "CSCHOM" + tag + RandomHex(24);
  c.csc_producao = "CSCPRD" + tag + RandomHex(24);
  const std::string dir = root + "/cert-" + id;
  fs::create_directories(dir);
  c.cert = testing::MakeTestCertificate(dir, /*legacy=*/tag == "B", c.password,
                                        testing::CompanyName(tag) + ":" + cnpj);
  return c;
}

namespace {
// Kept outside Get because an exit handler takes no arguments and has to find the harness by
// itself.
AgentHarness* g_harness = nullptr;
// At exit: the agent stops, the fake SEFAZ ends and the private directories go.
void DestroyHarness() {
  delete g_harness;
  g_harness = nullptr;
}
}  // namespace

// The options count only in the first call of the process; later calls get the same harness,
// whatever they pass. If the constructor throws, the static stays unset and the next call tries
// again.
AgentHarness& AgentHarness::Get(Options options) {
  static AgentHarness* harness = [&] {
    g_harness = new AgentHarness(options);
    // Registered once the harness is complete. Exit handlers and static destructors run in reverse
    // order, so the function statics first used during construction are still alive when the
    // harness is taken down.
    std::atexit(DestroyHarness);
    return g_harness;
  }();
  return *harness;
}

AgentHarness::AgentHarness(Options options) : root_(NewRoot()) {
  tmp_dir_ = root_ + "/tmp";
  work_dir_ = root_ + "/work";
  fs::create_directories(tmp_dir_);
  fs::create_directories(work_dir_);

  config::setup_logging();
  companies_.push_back(MakeCompany(root_, "loja-a", testing::kCnpj, "A"));
  companies_.push_back(MakeCompany(root_, "loja-b", testing::kSecondCnpj, "B"));

  client_ca_ = testing::MakeTestCa(root_ + "/client-ca");
  extra_pems_.push_back(client_ca_.cert_pem_path);  // signatures of its certificates verify

  testing::FakeSefaz::Options fo;
  fo.client_certs = {companies_[0].cert.cert_pem_path, companies_[1].cert.cert_pem_path,
                     client_ca_.cert_pem_path};
  fo.checks = options.sefaz_checks;
  sefaz_ = std::make_unique<testing::FakeSefaz>(root_ + "/sefaz", fo);
  trust_dir_ = sefaz_->trust_dir();
  std::string nfe_base = sefaz_->base_url();
  // A second fake has a CA of its own, so one trust directory must hold both certificates, under
  // different names. Without it nfe_base stays equal to the first fake's address and that fake's
  // own trust directory serves.
  if (options.second_sefaz_for_nfe) {
    sefaz_nfe_ = std::make_unique<testing::FakeSefaz>(root_ + "/sefaz-nfe", fo);
    nfe_base = sefaz_nfe_->base_url();
    trust_dir_ = root_ + "/trust";
    fs::create_directories(trust_dir_);
    fs::copy_file(sefaz_->ca_pem(), trust_dir_ + "/nfce-ca.pem");
    fs::copy_file(sefaz_nfe_->ca_pem(), trust_dir_ + "/nfe-ca.pem");
  }
  sefaz_table_ = WriteTable(root_ + "/webservices.tsv", sefaz_->base_url(), nfe_base);
  service::carregar_tabelas(sefaz_table_, trust_dir_);

  // From here on every temporary file of the process goes to tmp_dir_, and
  // the agent's relative paths resolve below work_dir_.
  ::setenv("TMPDIR", tmp_dir_.c_str(), 1);
  fs::current_path(work_dir_);
  fiscal_ = testing::open_fiscal_parts(Env::Default(), work_dir_);

  app_ = std::make_unique<http::App>();
  fiscal_routes::register_fiscal_routes(*app_, *fiscal_);
  // Binding before the thread starts makes the port known here. Listening blocks until stop(),
  // hence the separate thread, and the wait below keeps InitCompanies from posting before the
  // agent accepts connections.
  port_ = app_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the agent");
  server_ = std::thread([this] { app_->listen_after_bind(); });
  if (!testing::WaitForPort(port_, 30)) throw std::runtime_error("agent did not start");
  InitCompanies();
}

AgentHarness::~AgentHarness() {
  // The order is the reverse of the setup. The server thread must have ended before the app goes,
  // and the app before fiscal_, which its routes were given by reference. The fakes go last, since
  // work still ending in fiscal_ may be talking to them.
  app_->stop();
  if (server_.joinable()) server_.join();
  app_.reset();
  fiscal_.reset();  // its recoveries and background rewrite end before the files go
  sefaz_nfe_.reset();
  sefaz_.reset();
  // The process leaves the directory it is about to delete. Both calls report through the error
  // code, because an exception must not leave a destructor.
  std::error_code ec;
  fs::current_path(fs::path(root_).parent_path(), ec);
  fs::remove_all(root_, ec);
}

// One company as a front end sends it. The CSC ids "000001" and "2" must agree with those
// InitCompanies registers at the fakes, so a change here needs the same change there.
Json StoreRecord(const Company& c, const std::string& id, const std::string& tag, int crt) {
  return {{"companyId", id},
          {"document", c.cnpj},
          {"certificateBase64", c.cert.pfx_base64},
          {"certificatePassword", c.password},
          {"name", testing::CompanyName(tag)},
          {"nome_fantasia", "LOJA " + tag},
          {"ie", "9044016688"},
          {"crt", crt},
          {"cscHomologacao", c.csc},
          {"idCscHomologacao", "000001"},
          {"cscProducao", c.csc_producao},
          {"idCscProducao", "2"},
          {"address",
           {{"zipcode", "80010000"},
            {"street", "Rua XV de Novembro"},
            {"number", "100"},
            {"district", "Centro"},
            {"city", "Curitiba"},
            {"state", "PR"},
            {"ibgeCode", "4106902"}}},
          {"fiscalDefaults",
           {{"csosn", "102"}, {"cst", "00"}, {"cst_pis_cofins", "49"}, {"defaultCfop", "5102"}}}};
}

Json InitBodyFor(const Json& records) {
  return {{"companies", records},
          {"developer",
           {{"cnpj", "33333333000191"},
            {"contato", "Suporte Korvana"},
            {"email", "suporte@example.com"},
            {"fone", "41999999999"}}}};
}

Json InitBody(const std::vector<Company>& list) {
  Json companies = Json::array();
  // The id doubles as the tag, so the trade name of "loja-a" reads "LOJA loja-a".
  for (const Company& c : list) companies.push_back(StoreRecord(c, c.id, c.id));
  return InitBodyFor(companies);
}

void AgentHarness::InitCompanies() {
  Json body = InitBody(companies_);
  Answer a = Post("/api/fiscal/init", body);
  if (a.status != 200) throw std::runtime_error("init failed: " + a.body.dump());
  // SEFAZ knows each company's CSC from its registration there.
  for (testing::FakeSefaz* fake : {sefaz_.get(), sefaz_nfe_.get()}) {
    if (!fake) continue;
    for (const Company& c : companies_) {
      fake->RegisterCsc(c.cnpj, "2", "000001", c.csc);
      fake->RegisterCsc(c.cnpj, "1", "2", c.csc_producao);
    }
  }
}

// For tests that search output or files for leaks. A certificate is recognized by the first 64
// characters of its base64 text.
std::vector<std::string> AgentHarness::Secrets() const {
  std::vector<std::string> s;
  for (const Company& c : companies_) {
    s.push_back(c.password);
    s.push_back(c.csc);
    s.push_back(c.csc_producao);
    s.push_back(c.cert.pfx_base64.substr(0, 64));
  }
  return s;
}

// Makes two variants of the same source table and reads them in step, so it relies on both having
// the same lines in the same order. A line that starts with "url", a tab, "nfe" and a tab comes
// from the second variant, all others from the first. The tab after "nfe" matters: it keeps a line
// for "nfce" from matching.
std::string AgentHarness::WriteTable(const std::string& path, const std::string& base,
                                     const std::string& nfe_base) const {
  const std::string source = testing::ReadFile(testing::SourcePath("data/webservices.tsv"));
  std::istringstream nfce(testing::WebServicesVariant(source, base));
  std::istringstream nfe(testing::WebServicesVariant(source, nfe_base));
  std::string out;
  for (std::string a, b; std::getline(nfce, a) && std::getline(nfe, b);)
    out += (a.rfind("url\tnfe\t", 0) == 0 ? b : a) + "\n";
  testing::WriteFile(path, out);
  return path;
}

std::string AgentHarness::DeadTable() {
  const std::string path = root_ + "/webservices-dead.tsv";
  // The file is written once, so later calls give the same table with the same unused port.
  if (!fs::exists(path)) {
    int dead_port = testing::FreePort();  // nothing listens there
    testing::WriteFile(path, testing::WebServicesVariant(
                                 testing::ReadFile(testing::SourcePath("data/webservices.tsv")),
                                 "https://127.0.0.1:" + std::to_string(dead_port)));
  }
  return path;
}

// The tables belong to the whole process, so the change holds for every later request until the
// next call. A test that cuts SEFAZ off has to load sefaz_table() again.
void AgentHarness::UseTable(const std::string& path) {
  service::carregar_tabelas(path, trust_dir_);
}

Answer AgentHarness::Post(const std::string& path, const Json& body) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  return Post(client, path, body);
}

// For several requests over one connection, passed to the Post below that takes a client; the
// other Post opens a new connection each time. Without the no-delay setting a small request could
// wait for the acknowledgement of the one before.
std::unique_ptr<httplib::Client> AgentHarness::KeepAliveClient() const {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client->set_read_timeout(60, 0);
  client->set_keep_alive(true);
  client->set_tcp_nodelay(true);
  return client;
}

Answer AgentHarness::Post(httplib::Client& client, const std::string& path,
                          const Json& body) const {
  auto r = client.Post(path.c_str(), body.dump(), "application/json");
  // Only a missing answer throws. An HTTP error status is an answer like any other and goes back
  // to the test.
  if (!r) {
    throw std::runtime_error("no answer from the agent for " + path + ": " +
                             httplib::to_string(r.error()));
  }
  Answer a;
  a.status = r->status;
  // Parsing without exceptions gives a discarded value for a body that is not JSON. It is not an
  // object, so the XML step below is skipped and the test still gets the status.
  a.body = Json::parse(r->body, nullptr, false);
  CheckContract("POST", path, *r);
  if (a.body.is_object() && a.body.contains("xmlBase64") && a.body["xmlBase64"].is_string() &&
      !a.body["xmlBase64"].get<std::string>().empty()) {
    // Every document the agent hands out is kept, so that it can be checked later even if the test
    // itself never looks at it. Decoding is done before the lock is taken, which keeps the lock
    // short.
    std::string xml = FromBase64(a.body["xmlBase64"]);
    std::lock_guard<std::mutex> lock(answered_mu_);
    answered_xml_.push_back(std::move(xml));
  }
  return a;
}

// The swap empties the list under the same lock, so each document is handed out once, even while
// other threads are posting.
std::vector<std::string> AgentHarness::TakeAnsweredXml() {
  std::lock_guard<std::mutex> lock(answered_mu_);
  std::vector<std::string> out;
  out.swap(answered_xml_);
  return out;
}

// The lock is needed only for extra_pems_, which Trust can extend from another thread; companies_
// is filled in the constructor.
std::vector<std::string> AgentHarness::TrustedPems() const {
  std::vector<std::string> pems;
  for (const Company& c : companies_) pems.push_back(c.cert.cert_pem_path);
  std::lock_guard<std::mutex> lock(answered_mu_);
  pems.insert(pems.end(), extra_pems_.begin(), extra_pems_.end());
  return pems;
}

void AgentHarness::Trust(const std::string& cert_pem_path) {
  std::lock_guard<std::mutex> lock(answered_mu_);
  extra_pems_.push_back(cert_pem_path);
}

Answer AgentHarness::Get(const std::string& path) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);  // as for Post: a loaded sanitizer run answers slowly
  auto r = client.Get(path.c_str());
  if (!r) throw std::runtime_error("no answer from the agent for " + path);
  Answer a;
  a.status = r->status;
  a.body = Json::parse(r->body, nullptr, false);
  CheckContract("GET", path, *r);
  return a;
}

// A mismatch is noted, not thrown, so the request still gives its answer and the test can go on;
// TakeContractProblems hands the notes over later. An empty text from the document means that the
// answer fits.
void AgentHarness::CheckContract(const std::string& method, const std::string& path,
                                 const httplib::Response& r) const {
  std::string problem = openapi::OpenApiDocument::Agent().AnswerProblem(
      method, path, r.status, r.get_header_value("Content-Type"), r.body);
  if (problem.empty()) return;
  std::lock_guard<std::mutex> lock(answered_mu_);
  contract_problems_.push_back(std::move(problem) + "\n  answer: " + r.body.substr(0, 2000));
}

std::vector<std::string> AgentHarness::TakeContractProblems() {
  std::lock_guard<std::mutex> lock(answered_mu_);
  std::vector<std::string> out;
  out.swap(contract_problems_);
  return out;
}

// Finds certificate files that the process has left in its temporary directory, which works
// because the constructor points TMPDIR there. The companies' own files lie beside it, under the
// root's "cert-" directories, and are not counted.
std::vector<std::string> AgentHarness::PfxFiles() const {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(tmp_dir_)) {
    if (e.path().extension() == ".pfx") out.push_back(e.path().string());
  }
  return out;
}

std::string AgentHarness::ArchivePath(const std::string& company, const std::string& name) const {
  return work_dir_ + "/storage/xmls/" + company + "/" + name;
}

// The atomic counter gives each sale its own number, also when threads ask at once. It is shared
// by companies and models: with the counter at 10, a sale of loja-a takes 10 and the next one, of
// loja-b, takes 11.
Json AgentHarness::Sale(const Company& company, const std::string& model) {
  return SampleSale(company, next_number_.fetch_add(1), model);
}

// The payment matches the items exactly: 2 x 4.50 + 1 x 3.25 = 12.25, so a changed quantity or
// price needs a changed payment. One price is a number and the other a string, so both forms get
// used. The document id is put together in the 8-4-4-4-12 shape of a random UUID.
Json SampleSale(const Company& company, int number, const std::string& model) {
  Json sale = {{"companyId", company.id},
               {"documentId", RandomHex(8) + "-" + RandomHex(4) + "-4" + RandomHex(3) + "-a" +
                                  RandomHex(3) + "-" + RandomHex(12)},
               {"model", model},
               {"series", 1},
               {"number", number},
               {"environment", 2},
               {"naturezaOperacao", "VENDA"},
               {"items",
                {{{"gtin", "SEM GTIN"},
                  {"description", "Refrigerante lata 350ml"},
                  {"ncm", "22021000"},
                  {"cfop", "5102"},
                  {"quantity", 2},
                  {"unit", "UN"},
                  {"unitPrice", 4.5},
                  {"cstIcms", "102"},
                  {"cstPis", "49"},
                  {"cstCofins", "49"}},
                 {{"gtin", "SEM GTIN"},
                  {"description", "Pão de queijo 100g"},
                  {"ncm", "19059090"},
                  {"cfop", "5102"},
                  {"quantity", 1},
                  {"unit", "UN"},
                  {"unitPrice", "3.25"},
                  {"cstIcms", "102"},
                  {"cstPis", "49"},
                  {"cstCofins", "49"}}}},
               {"payments", {{{"method", "01"}, {"value", 12.25}}}}};
  // Only a sale of model 55 names its customer; a 65 goes out without one.
  if (model == "55") {
    sale["customer"] = {{"document", "12345678909"},
                        {"name", "Fulano de Tal"},
                        {"indIEDest", 9},
                        {"isFinalConsumer", true},
                        {"address",
                         {{"street", "Rua das Flores"},
                          {"number", "10"},
                          {"district", "Centro"},
                          {"city", "Curitiba"},
                          {"state", "PR"},
                          {"zipcode", "80020000"}}}};
  }
  return sale;
}

// Works on file descriptors 1 and 2, so it also catches what child processes and direct writes put
// out. The flush comes first, or text buffered before the capture would land in the file.
OutputCapture::OutputCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::string tmpl = (fs::temp_directory_path() / "korvana-output-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  // Copies of the real descriptors, without which Stop could not bring the terminal's output back.
  saved_out_ = ::dup(1);
  saved_err_ = ::dup(2);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
}

OutputCapture::~OutputCapture() {
  // A test that leaves early still gets its normal output back; the captured text is dropped.
  if (!stopped_) Stop();
}

std::string OutputCapture::Stop() {
  if (stopped_) return "";
  stopped_ = true;
  // Buffered text has to reach the file before the descriptors are switched back, or it would
  // appear on the real output and be missing from the result. A second call returns an empty text.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out_, 1);
  ::dup2(saved_err_, 2);
  ::close(saved_out_);
  ::close(saved_err_);
  std::string text = testing::ReadFile(path_);
  ::unlink(path_.c_str());
  return text;
}

std::string OutputCapture::Peek() const {
  std::fflush(stdout);
  std::fflush(stderr);
  // The capture goes on after a peek. Once stopped, the file has been removed, so there is nothing
  // left to read.
  return stopped_ ? "" : testing::ReadFile(path_);
}

std::string FromBase64(const std::string& text) { return nfe::Base64Decode(text); }

// Prepares a directory from which the built agent can run as its own process against the given
// fake. The directory must not hold these files yet, since copying and linking fail on an existing
// target.
void LayOutAgentFor(const testing::FakeSefaz& sefaz, const std::string& agent_dir) {
  fs::create_directories(agent_dir + "/data");
  fs::create_directories(agent_dir + "/certs");
  fs::copy_file(testing::BinaryPath("Korvana"), agent_dir + "/Korvana");
  fs::create_directory_symlink(testing::SourcePath("templates"), agent_dir + "/templates");
  fs::create_directories(agent_dir + "/docs");
  fs::create_symlink(testing::SourcePath("docs/openapi.json"), agent_dir + "/docs/openapi.json");
  // The data files are linked one by one so that webservices.tsv can be left out. The next step
  // writes that file, and through a link it would overwrite the one in the source tree.
  for (const auto& e : fs::directory_iterator(testing::SourcePath("data")))
    if (e.path().filename() != "webservices.tsv")
      fs::create_symlink(e.path(), agent_dir + "/data/" + e.path().filename().string());
  sefaz.WriteWebServices(agent_dir + "/data/webservices.tsv");
  fs::copy_file(sefaz.ca_pem(), agent_dir + "/certs/fake-sefaz-ca.pem");
}

}  // namespace korvana::e2e
