#include "api/routes/printer_routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "api/routes/routes.h"
#include "tests/testing.h"
#include "tests/served_app.h"

namespace korvana::routes {
namespace {

using korvana::testing::Bytes;

// A pseudo-terminal in raw mode, the way a serial bridge shows up: what the
// agent writes to the slave path would be read at the master.
class FakeDevice {
 public:
  FakeDevice() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    ::grantpt(master_);
    ::unlockpt(master_);
    path_ = ::ptsname(master_);
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ~FakeDevice() {
    ::close(slave_);
    ::close(master_);
  }
  const std::string& path() const { return path_; }
  // Reads until `n` bytes arrived or nothing more comes for a second.
  std::string read(size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      ssize_t k = ::read(master_, buf, sizeof buf);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

class PrinterRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PDF jobs' temporary files go to a directory of this test only.
    std::filesystem::create_directory(tmp_);
    const char* old = ::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    register_printer_routes(app_, parts_);
    served_ = std::make_unique<testing::ServedApp>(app_);
    port_ = served_->port();
  }
  void TearDown() override {
    served_.reset();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  httplib::Result post(const std::string& path, const Json& body) {
    httplib::Client c("127.0.0.1", port_);
    return c.Post(path.c_str(), body.dump(), "application/json");
  }
  // A file of the station (its in-memory file system), "" when missing.
  std::string station_file(const std::string& name) {
    std::string text;
    mem_->ReadFile(kStation + name, &text);
    return text;
  }
  // The debug prints' names, sorted, and their contents in that order.
  std::vector<std::string> debug_prints() {
    std::vector<std::string> names;
    mem_->GetChildren(kStation + "storage/debug_prints", &names);
    std::sort(names.begin(), names.end());
    return names;
  }
  Json printers() {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/api/printers");
    EXPECT_EQ(r->status, 200) << r->body;
    return Json::parse(r->body);
  }

  // Devices, regular files and PDF jobs are the machine's own; the
  // station's settings and debug prints live in memory.
  testing::TempDir dir_;
  const std::string tmp_ = dir_ / "tmp";
  std::optional<std::string> old_tmpdir_;
  const std::string kStation = "/station/";
  std::unique_ptr<Env> mem_ = NewMemEnv();
  StationParts parts_{{mem_.get(), "/station", {}}};
  http::App app_;
  int port_ = 0;
  std::unique_ptr<testing::ServedApp> served_;
};

TEST_F(PrinterRoutesTest, PrinterChoiceIsStoredAsOneAsciiLineAndReadBack) {
  // No configuration yet: selected is the empty text and nothing can print.
  EXPECT_EQ(printers()["selected"], "");
  auto r = post("/print", {{"content", "x"}});
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Json::parse(r->body),
            Json({{"status", "error"}, {"error", "Impressora não configurada"}}));

  r = post("/api/config", {{"printer_name", "Balcão"}, {"extra", {1, 2}}});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Json::parse(r->body), Json({{"status", "ok"}}));
  EXPECT_EQ(station_file("station_config.json"),
            R"({"printer_name": "Balc\u00e3o", "extra": [1, 2]})");
  EXPECT_EQ(printers()["selected"], "Balcão");

  // An empty or null printer in the body wins over the configured one.
  for (const Json& printer : {Json(""), Json(nullptr), Json(7)}) {
    r = post("/print", {{"printer", printer}, {"content", "x"}});
    EXPECT_EQ(r->status, 400) << printer;
  }
  // Saved without printer_name: selected is null and printing needs a printer.
  post("/api/config", {{"outra", "coisa"}});
  EXPECT_TRUE(printers()["selected"].is_null());
  EXPECT_EQ(post("/print", {{"content", "x"}})->status, 400);
  // Only an object becomes the configuration.
  EXPECT_EQ(post("/api/config", Json::array({1}))->status, 400);
  EXPECT_EQ(station_file("station_config.json"), R"({"outra": "coisa"})");
  // Body not JSON: the HTTP layer's refusal, the file untouched.
  httplib::Client c("127.0.0.1", port_);
  EXPECT_EQ(c.Post("/api/config", "{\"printer_name\": ", "application/json")->status, 400);
  EXPECT_EQ(station_file("station_config.json"), R"({"outra": "coisa"})");
}

TEST_F(PrinterRoutesTest, DamagedConfigurationFailsListingAndPrintingUntilReplaced) {
  ASSERT_TRUE(mem_->WriteFileAtomic(kStation + "station_config.json", "{\"printer_name\": \"x\"").ok());
  httplib::Client c("127.0.0.1", port_);
  EXPECT_EQ(c.Get("/api/printers")->status, 500);
  EXPECT_EQ(post("/print", {{"printer", "DEBUG_TXT_FILE"}, {"content", "x"}})->status, 500);
  EXPECT_TRUE(debug_prints().empty());
  EXPECT_EQ(post("/api/config", {{"printer_name", "DEBUG_TXT_FILE"}})->status, 200);
  EXPECT_EQ(post("/print", {{"content", "x"}})->status, 200);
}

TEST_F(PrinterRoutesTest, DebugPrinterWritesTheReceiptAsText) {
  auto r =
      post("/print",
           {{"printer", "DEBUG_TXT_FILE"}, {"content", "TOTAL 10,00"}, {"qr_code_url", "ABC123"}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Json::parse(r->body), Json({{"status", "ok"}, {"error", nullptr}}));
  r = post("/print", {{"printer", "DEBUG_TXT_FILE"}, {"content", "Café\nfim"}, {"type", "pdf"}});
  ASSERT_EQ(r->status, 200) << r->body;

  const std::vector<std::string> files = debug_prints();
  ASSERT_EQ(files.size(), 2u);
  for (auto& f : files)
    EXPECT_TRUE(std::regex_match(f, std::regex(R"(print_\d{8}_\d{6}_\d{6}\.txt)"))) << f;
  EXPECT_EQ(station_file("storage/debug_prints/" + files[0]),
            "TOTAL 10,00\n\n[QR CODE: ABC123]\n\n[GUILHOTINA / CUT]\n");
  EXPECT_EQ(station_file("storage/debug_prints/" + files[1]), "Café\nfim\n[GUILHOTINA / CUT]\n");

  // Windows line endings, and the message naming the file.
  PrintResult w = parts_.get_printer_mgr().print_raw_on("Windows", "a\nb\r\nc", "Q", "DEBUG_TXT_FILE");
  ASSERT_TRUE(w.first) << w.second;
  const std::string prefix = "Salvo em modo debug com sucesso: ";
  ASSERT_EQ(w.second.rfind(prefix, 0), 0u);
  const std::string path = w.second.substr(prefix.size());
  EXPECT_TRUE(std::filesystem::path(path).is_absolute());
  std::string windows_text;
  ASSERT_TRUE(mem_->ReadFile(path, &windows_text).ok()) << path;
  EXPECT_EQ(windows_text,
            "a\r\nb\r\nc\r\n\r\n[QR CODE: Q]\r\n\r\n[GUILHOTINA / CUT]\r\n");
}

TEST_F(PrinterRoutesTest, RawReceiptIsEscPosAndNeverGoesToAPseudoTerminal) {
  FakeDevice device;
  const std::string text = "Café São João\nTOTAL R$ 10,00 ç\n";
  const std::string url = "https://nfce.fazenda.sp.gov.br/qrcode?p=1|2";
  const std::string expected_qr =
      Bytes({0x1B, 'a', 1,  0x1D, '(',  'k', 4,   0,
             49,   65,  50, 0,    0x1D, '(', 'k', 3,
             0,    49,  67, 4,    0x1D, '(', 'k', 3,
             0,    49,  69, 49,   0x1D, '(', 'k', static_cast<int>(url.size() + 3),
             0,    49,  80, 48}) +
      url + Bytes({0x1D, '(', 'k', 3, 0, 49, 81, 48});
  const std::string head = Bytes({0x1B, '@', 0x1B, 't', 3, 0x1B, 'a', 0}) + "Caf" + Bytes({0x82}) +
                           " S" + Bytes({0x84}) + "o Jo" + Bytes({0x84}) + "o\nTOTAL R$ 10,00 " +
                           Bytes({0x87}) + "\n";
  const std::string tail = "\n\n\n\n" + Bytes({0x1D, 'V', 0});

  EXPECT_EQ(PrinterManager::receipt_bytes(text, url), head + expected_qr + tail);
  // Without a QR URL there is no centring.
  const std::string plain = Bytes({0x1B, '@', 0x1B, 't', 3, 0x1B, 'a', 0}) + "ok" + tail;
  EXPECT_EQ(PrinterManager::receipt_bytes("ok", std::nullopt), plain);

  // A pseudo-terminal is not a printer: no printer connection, nothing written to it.
  auto r = post("/print", {{"printer", device.path()}, {"content", text}, {"qr_code_url", url}});
  ASSERT_EQ(r->status, 500) << r->body;
  EXPECT_EQ(Json::parse(r->body),
            Json({{"status", "error"}, {"error", "Falha ao inicializar a impressora."}}));
  r = post("/print", {{"printer", device.path()}, {"content", "ok"}, {"type", "pdf"}});
  ASSERT_EQ(r->status, 500) << r->body;
  EXPECT_EQ(device.read(1), "");
}

TEST_F(PrinterRoutesTest, ReceiptTextCarriesNoControlCharacters) {
  // Cash-drawer pulse, an OSC title ended by BEL, a screen clear, a C1 CSI and a tab.
  const std::string hostile = std::string("A\x1bp0\x19\x19") + "B\x1b]0;titulo\x07" +
                              "C\x1b[2JD\xc2\x9b" + "E\tF\r\nG\x7f";
  auto r = post("/print", {{"printer", "DEBUG_TXT_FILE"}, {"content", hostile}, {"qr_code_url", "Q\x1b"}});
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(debug_prints().size(), 1u);
  const std::string file = station_file("storage/debug_prints/" + debug_prints()[0]);
  EXPECT_EQ(file.find_first_of("\x1b\x07\x19\x7f\t"), std::string::npos) << file;
  EXPECT_EQ(file, "Ap0B]0;tituloC[2JDEF\nG\n\n[QR CODE: Q]\n\n[GUILHOTINA / CUT]\n");
  // The same text on its way to a device: only the encoder's own commands.
  const std::string bytes = PrinterManager::receipt_bytes(hostile, std::nullopt);
  const std::string init = Bytes({0x1B, '@', 0x1B, 't', 3, 0x1B, 'a', 0});
  EXPECT_EQ(bytes, init + "Ap0B]0;tituloC[2JDEF\r\nG" + "\n\n\n\n" + Bytes({0x1D, 'V', 0}));
}

TEST_F(PrinterRoutesTest, PrintFailuresAnswer500WithTheirMessage) {
  testing::WriteFile(dir_ / "notes.txt", "keep me");
  // A name that leads to no printer connection (something that is not a
  // printer device) answers the one fixed text; a device that cannot be
  // reached or written, the failure's own.
  const std::string no_connection = "Falha ao inicializar a impressora.";
  struct Case {
    Json body;
    std::string message_start;
  } cases[] = {
      {{{"printer", dir_ / "notes.txt"}, {"content", "x"}}, no_connection},
      {{{"printer", dir_.path()}, {"content", "x"}}, no_connection},
      {{{"printer", "/dev/null"}, {"content", "x"}}, no_connection},  // not a printer kind
      {{{"printer", dir_ / "no-such-device"}, {"content", "x"}},
       "Erro na impressão: " + (dir_ / "no-such-device") + ": No such file"},
      {{{"printer", "lp-test"}, {"type", "file"}, {"content", "QUJDR"}},
       "Erro ao imprimir arquivo: "},
      {{{"printer", "-h"}, {"type", "file"}, {"content", "QUJD"}}, "Erro ao imprimir arquivo: "},
  };
  for (const auto& c : cases) {
    auto r = post("/print", c.body);
    ASSERT_EQ(r->status, 500) << c.body;
    const Json j = Json::parse(r->body);
    EXPECT_EQ(j["status"], "error");
    EXPECT_EQ(j["error"].get<std::string>().rfind(c.message_start, 0), 0u) << j;
    if (c.message_start == no_connection) {
      EXPECT_EQ(j["error"], no_connection);
    }
  }
  EXPECT_EQ(testing::ReadFile(dir_ / "notes.txt"), "keep me");  // a regular file is never a printer
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such-device"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "no temporary PDF left behind";
}

TEST_F(PrinterRoutesTest, ValuesLargerThanAnyReceiptNeedsAre400) {
  const std::string long_name(257, 'p');
  struct Case {
    const char* path;
    Json body;
  } cases[] = {
      {"/print", {{"printer", long_name}, {"content", "x"}}},
      {"/print", {{"printer", "DEBUG_TXT_FILE"}, {"content", std::string(256 * 1024 + 1, 'x')}}},
      {"/print", {{"printer", "DEBUG_TXT_FILE"}, {"content", "x"}, {"qr_code_url", std::string(7090, 'q')}}},
      {"/api/config", {{"printer_name", long_name}}},
      {"/api/config", {{"printer_name", "lp0"}, {"notes", std::string(5000, 'n')}}},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.path << " " << r->body;
  }
  EXPECT_TRUE(debug_prints().empty());
  EXPECT_FALSE(mem_->FileExists(kStation + "station_config.json"));
  // The largest accepted values still print.
  auto r = post("/print", {{"printer", "DEBUG_TXT_FILE"}, {"content", std::string(256 * 1024, 'x')},
                          {"qr_code_url", std::string(7089, 'q')}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
}

TEST(PrinterManagerTest, SystemBranchesAndFallbacks) {
  testing::TempDir dir;
  auto mem = NewMemEnv();
  const PrinterManager mgr(mem.get(), "station_config.json", PrinterManager::kDebugDir);
  EXPECT_EQ(mgr.print_raw_on("Darwin", "x", "q", "lp0"),
            PrintResult(false, "Sistema operacional Darwin não suportado."));
  EXPECT_EQ(mgr.print_file_on("Darwin", "QUJD", "lp0"),
            PrintResult(false, "Sistema Darwin não suportado para PDF"));
  EXPECT_TRUE(mgr.print_raw_on("Darwin", "x", {}, "DEBUG_TXT_FILE").first);
  EXPECT_TRUE(PrinterManager::list_printers_on("Darwin").empty());
  EXPECT_EQ(mgr.print_raw_on("Windows", "x", {}, ""),
            PrintResult(false, "Nome da impressora não fornecido para Windows."));
  // No name on Linux means /dev/usb/lp0 (absent on a test machine).
  PrintResult r = mgr.print_raw_on("Linux", "x", {}, std::nullopt);
  EXPECT_FALSE(r.first);
  EXPECT_NE(r.second.find("/dev/usb/lp0"), std::string::npos) << r.second;

  // Without CUPS commands on PATH: the two USB devices.
  const std::string old_path = ::getenv("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);
  const auto list = PrinterManager::list_printers_on("Linux");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(list, (std::vector<std::string>{"/dev/usb/lp0", "/dev/usb/lp1"}));
}

}  // namespace
}  // namespace korvana::routes
