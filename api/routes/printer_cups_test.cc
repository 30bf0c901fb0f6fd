// Printing through a real CUPS: the test starts its own cupsd on a free port
// with a private configuration and spool, adds a queue whose device is a
// file, and drives the agent's routes. The agent's lpstat and lp find this
// cupsd through CUPS_SERVER, which they inherit from the test's environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "api/routes/printer_routes.h"
#include "api/routes/routes.h"
#include "tests/testing.h"
#include "tests/served_app.h"

extern char** environ;

namespace korvana::routes {
namespace {

// A printer model whose only filter hands the document on unchanged, so the
// device file receives the PDF's bytes. (A queue made with "-m raw" runs no
// filter at all, and the scheduler then writes nothing to a file: device.)
constexpr const char* kPassThroughPpd = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "PASSTHRU.PPD"
*Manufacturer: "Korvana"
*Product: "(Pass-through)"
*ModelName: "Korvana pass-through"
*ShortNickName: "Korvana pass-through"
*NickName: "Korvana pass-through"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*cupsFilter: "application/pdf 0 gziptoany"
*OpenUI *PageSize: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4: ""
*CloseUI: *PageSize
*DefaultImageableArea: A4
*ImageableArea A4: "0 0 595 842"
*DefaultPaperDimension: A4
*PaperDimension A4: "595 842"
)PPD";

class PrivateCups {
 public:
  explicit PrivateCups(const std::string& root) : root_(root), port_(testing::FreePort()) {
    for (const char* d : {"conf", "spool", "tmp", "cache", "state", "log", "out"})
      std::filesystem::create_directories(root_ + "/" + d);
    // Filters run as the scheduler's user (lp when the test runs as root): let
    // them reach the spool and the output directory.
    std::filesystem::permissions(std::filesystem::path(root_).parent_path(),
                                 std::filesystem::perms(0755));
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    std::filesystem::permissions(root_ + "/out", std::filesystem::perms(0777));
    std::filesystem::permissions(root_ + "/tmp", std::filesystem::perms(01777));
    testing::WriteFile(
        root_ + "/conf/cupsd.conf",
        "Listen 127.0.0.1:" + std::to_string(port_) +
            "\nLogLevel info\nBrowsing Off\nWebInterface No\nDefaultAuthType None\n"
            "DefaultPolicy open\n<Policy open>\n  <Limit All>\n    Order deny,allow\n"
            "    Allow all\n  </Limit>\n</Policy>\n<Location />\n  Order deny,allow\n"
            "  Allow all\n</Location>\n");
    testing::WriteFile(root_ + "/conf/cups-files.conf",
                       "ServerRoot " + root_ + "/conf\nRequestRoot " + root_ + "/spool\nTempDir " +
                           root_ + "/tmp\nCacheDir " + root_ + "/cache\nStateDir " + root_ +
                           "/state\nDataDir /usr/share/cups\nServerBin /usr/lib/cups\nAccessLog " +
                           root_ + "/log/access_log\nErrorLog " + root_ +
                           "/log/error_log\nPageLog " + root_ +
                           "/log/page_log\nFileDevice Yes\nSandboxing Relaxed\n");
    testing::WriteFile(root_ + "/passthru.ppd", kPassThroughPpd);
    const std::string conf = root_ + "/conf/cupsd.conf";
    const std::string files = root_ + "/conf/cups-files.conf";
    std::vector<std::string> argv = {"cupsd", "-f", "-c", conf, "-s", files};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = root_ + "/log/cupsd.out";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawnp(&pid_, "cupsd", &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  }
  ~PrivateCups() {
    ::unsetenv("CUPS_SERVER");
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return pid_ > 0 && testing::WaitForPort(port_, 30); }
  std::string log() const { return testing::ReadFile(root_ + "/log/error_log"); }
  // A queue whose device is the file out/{name}.
  std::string add_file_queue(const std::string& name) {
    const std::string device = root_ + "/out/" + name;
    auto r = testing::RunCommand(
        {"lpadmin", "-p", name, "-E", "-v", "file:" + device, "-P", root_ + "/passthru.ppd"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return device;
  }

 private:
  std::string root_;
  int port_;
  pid_t pid_ = -1;
};

class CupsPrintingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ASSERT_TRUE(cups_.ready()) << "cupsd did not start";
    register_printer_routes(app_, parts_);
    served_ = std::make_unique<testing::ServedApp>(app_);
    port_ = served_->port();
  }
  void TearDown() override {
    served_.reset();
    ::unsetenv("TMPDIR");
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", port_); }

  testing::TempDir dir_;
  const std::string tmp_ = dir_ / "tmp";
  PrivateCups cups_{dir_ / "cups"};
  std::unique_ptr<Env> mem_ = NewMemEnv();  // the station's settings
  StationParts parts_{{mem_.get(), "", {}}};
  http::App app_;
  int port_ = 0;
  std::unique_ptr<testing::ServedApp> served_;
};

TEST_F(CupsPrintingTest, ListsQueuesAndSendsThePdfToTheSpooler) {
  // The scheduler knows no destination yet: the three device paths.
  auto r = client().Get("/api/printers");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(Json::parse(r->body)["available"],
            Json::array({"/dev/usb/lp0", "/dev/usb/lp1", "/dev/ttyS0"}));

  const std::string device = cups_.add_file_queue("korvana_test");
  r = client().Get("/api/printers");
  EXPECT_EQ(Json::parse(r->body)["available"], Json::array({"korvana_test"}));

  // A PDF with binary bytes, its Base64 broken into lines as mail does.
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj << /Type /Catalog >> endobj\n";
  for (int i = 0; i < 256; ++i) pdf.push_back(static_cast<char>(i));
  pdf += "\n%%EOF\n";
  std::string b64 = testing::Base64Encode(pdf), wrapped;
  for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";

  ASSERT_EQ(client()
                .Post("/api/config", R"({"printer_name": "korvana_test"})", "application/json")
                ->status,
            200);
  r = client().Post("/print", Json({{"type", "file"}, {"content", wrapped}}).dump(),
                    "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Json::parse(r->body), Json({{"status", "ok"}, {"error", nullptr}}));

  // The job ends when the device file holds the document.
  std::string printed;
  for (int i = 0; i < 300 && printed.size() < pdf.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::filesystem::exists(device)) printed = testing::ReadFile(device);
  }
  EXPECT_EQ(printed, pdf) << cups_.log();
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "the temporary PDF is removed";

  // A destination the scheduler does not know: lp fails and so does the print.
  r = client().Post("/print",
                    Json({{"type", "file"}, {"content", b64}, {"printer", "nao_existe"}}).dump(),
                    "application/json");
  ASSERT_EQ(r->status, 500);
  const std::string error = Json::parse(r->body)["error"];
  EXPECT_EQ(error.rfind("Erro ao imprimir arquivo: lp terminou com status", 0), 0u) << error;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

}  // namespace
}  // namespace korvana::routes
