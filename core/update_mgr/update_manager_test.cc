// The update checker against a real release server on loopback, with release
// keys, manifests and signatures made by openssl.
#include "core/update_mgr/update_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "core/update_mgr/testdata/release_server.h"
#include "tests/testing.h"

namespace korvana::update {
namespace {

namespace fs = std::filesystem;
using update_testing::LogCapture;
using update_testing::ReleaseServer;
using update_testing::Served;
using namespace std::chrono_literals;

std::string random_bytes(size_t n, unsigned seed) {
  // The fixed seed gives the same bytes on every run, so sizes and positions derived from them
  // stay stable.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A file's content as a test message shows it: short texts whole, binary
// contents as their size and hash.
std::string shown(const std::string& bytes) {
  if (bytes.size() <= 64) return bytes;
  // The hash makes two binaries of equal size compare as different while keeping a failure message
  // short. It is only compared within one run of the process.
  return std::to_string(bytes.size()) + " bytes #" +
         std::to_string(std::hash<std::string>{}(bytes));
}

// Every file in `dir` with its content (as shown).
std::map<std::string, std::string> files(const std::string& dir) {
  // Keyed by file name, so comparing two of these maps checks the set of files as well as their
  // contents; a leftover temporary file shows up as an extra entry.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] =
        e.is_directory() ? "<dir>" : shown(testing::ReadFile(e.path().string()));
  }
  return out;
}

// A platform that is not this build's.
std::string other_platform() {
  // The std::string makes this a comparison of text; two C strings would be compared by address.
  return std::string(this_platform()) == "windows-amd64" ? "linux-amd64" : "windows-amd64";
}

// Keys and executable are made once and shared by the suite, and tests must not change them. The
// server and the station directory belong to the fixture object, so each test starts with fresh
// ones.
class UpdateCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testing::TempDir();
    other_ = new testing::TempDir();
    update_testing::MakeReleaseKey(keys_->path(), "ec");
    update_testing::MakeReleaseKey(other_->path(), "rsa");
    // 307217 bytes: 37 full pieces of 8192 and a last one of 4113, so a short final piece is
    // covered. Cases below name this size in the log text they expect.
    exe_ = new std::string(random_bytes(300 * 1024 + 17, 1));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
    delete exe_;
  }

  // The default argument reads *exe_ at each call, so this may only be called once SetUpTestSuite
  // has run.
  static std::string manifest_of(const std::string& version, const std::string& exe = *exe_,
                                const std::string& platform = this_platform()) {
    return update_testing::Manifest(keys_->path(), version, exe, platform);
  }
  // Signs whatever text it is given with either key, which lets a test pair a manifest with a
  // signature of another text or by another key.
  static std::string signed_by(const testing::TempDir* keys, const std::string& manifest) {
    return update_testing::Sign(keys->path(), manifest);
  }

  // A release of `version` published at /rel, its manifest signed with the
  // release key.
  void publish(const std::string& version = "2.0") {
    // The same string is served and signed, because the signature has to match the manifest byte
    // for byte.
    const std::string manifest = manifest_of(version);
    server_.Put("/rel/manifest.txt", Served{.body = manifest});
    server_.Put("/rel/manifest.txt.sig", Served{.body = signed_by(keys_, manifest)});
    server_.Put("/rel/Korvana.exe", Served{.body = *exe_});
  }

  // The interval stays at four hours, so a manager built from these options runs one cycle within
  // a test. The one-second time-outs keep the slow-server cases short.
  UpdateManager::Options opts(std::string anchor = "") {
    UpdateManager::Options o;
    o.dir = station_.path();
    o.trust_anchor = anchor.empty() ? keys_->path() + "/anchor.pem" : anchor;
    o.version_timeout_seconds = 1;
    o.download_timeout_seconds = 1;
    return o;
  }

  bool check_once(UpdateManager::Options o) {
    UpdateManager m(std::move(o));
    m.iniciar_verificacao(server_.Url("/rel"));
    EXPECT_TRUE(m.aguardar_ciclos(1, 60s));
    // The first cycle has ended by now and the next is hours away, so the directory no longer
    // changes. A false result does not say why: callers that care read the log or the request
    // list.
    return fs::exists(station_ / "update_Korvana.exe");
  }

  static testing::TempDir* keys_;
  static testing::TempDir* other_;
  static std::string* exe_;
  ReleaseServer server_;
  testing::TempDir station_;
};
testing::TempDir* UpdateCheckTest::keys_;
testing::TempDir* UpdateCheckTest::other_;
std::string* UpdateCheckTest::exe_;

TEST_F(UpdateCheckTest, VerifiedDownloadBecomesThePendingUpdate) {
  publish("2.0");
  testing::WriteFile(station_ / "version.txt", "1.0");
  // A leftover download with no manager behind it; the loop must remove it before its first check.
  testing::WriteFile(station_ / "Korvana.download.Ab12Cd",
                     "cut off by an earlier end of the agent");
  LogCapture log;
  {
    // The inner scope destroys the manager, which joins its thread, before the directory and the
    // log are examined.
    UpdateManager m(opts());
    m.iniciar_verificacao(server_.Url("/rel"));
    ASSERT_TRUE(m.aguardar_ciclos(1, 60s));
  }
  // Comparing the whole directory also proves that the leftover download and this run's own
  // temporary file are gone.
  EXPECT_EQ(files(station_.path()),
            (std::map<std::string, std::string>{{"version.txt", "1.0"},
                                                {"update_Korvana.exe", shown(*exe_)},
                                                {"update_version.txt", "2.0"}}));
  struct stat st {};
  ASSERT_EQ(::stat((station_ / "update_Korvana.exe").c_str(), &st), 0);
  // The mode comes from the 0700 passed to commit_as: the owner may run the file, and group and
  // others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The order is part of the check: the executable is requested only after the manifest and its
  // signature have arrived.
  EXPECT_EQ(server_.Requests(), (std::vector<std::string>{"/rel/manifest.txt",
                                                          "/rel/manifest.txt.sig",
                                                          "/rel/Korvana.exe"}));
  EXPECT_NE(log.text().find("Atualização 2.0 baixada e verificada"), std::string::npos)
      << log.text();
}

// Which signed versions are downloaded, given the installed and pending ones.
TEST_F(UpdateCheckTest, DownloadsOnlyAVersionNewerThanTheInstalledAndPendingOnes) {
  struct Case {
    // nullopt means that the file is not written at all, which differs from a file with unusable
    // text such as "dev".
    std::optional<std::string> installed, pending;
    std::string published;
    bool downloads;
  };
  // The last two rows cover text that is not a number: with "garbage" pending, that comparison
  // yields no value and is skipped, so 1.1 is judged against the installed 1.0 alone. In the 1.9
  // and 1.10 rows the second numbers are compared as 9 and 10, where a text comparison would put
  // 1.10 first.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "0.0.0", false},  // no version.txt: installed is 0.0.0
      {std::nullopt, std::nullopt, "1.0", true},
      {"1.2.0", std::nullopt, "1.2", false},  // merely written differently
      {"2.0", std::nullopt, "1.0", false},    // an older release, correctly signed
      {"0.9", std::nullopt, "0.0.1", false},
      {"1.9", std::nullopt, "1.10", true},    // numbers, not text
      {"1.10", std::nullopt, "1.9", false},
      {" 1.0\n", std::nullopt, "1.0", false},
      {"1.0", " 1.1\n", "1.1", false},  // already pending
      {"1.0", "1.3", "1.2", false},      // older than the pending one
      {"1.0", "1.1", "1.2", true},       // a newer one replaces the pending update
      {"dev", std::nullopt, "1.0", true},
      {"1.0", "garbage", "1.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("installed=" + c.installed.value_or("-") + " pending=" + c.pending.value_or("-") +
                 " published=" + c.published);
    // A new directory for each row, so a download from one row cannot count as pending in the
    // next. It is declared before the manager and therefore outlives the manager's thread.
    testing::TempDir dir;
    UpdateManager::Options o = opts();
    o.dir = dir.path();
    if (c.installed) testing::WriteFile(dir / "version.txt", *c.installed);
    if (c.pending) {
      // "OLD" stands apart from the served executable, so the checks below can tell a kept pending
      // update from a replaced one.
      testing::WriteFile(dir / "update_Korvana.exe", "OLD");
      testing::WriteFile(dir / "update_version.txt", *c.pending);
    }
    publish(c.published);
    UpdateManager m(o);
    // The trailing slash is stripped when the location is stored, so the paths requested are still
    // those under /rel.
    m.iniciar_verificacao(server_.Url("/rel/"));
    ASSERT_TRUE(m.aguardar_ciclos(1, 60s));
    if (c.downloads) {
      EXPECT_EQ(shown(testing::ReadFile(dir / "update_Korvana.exe")), shown(*exe_));
      EXPECT_EQ(testing::ReadFile(dir / "update_version.txt"), c.published);
    } else if (c.pending) {
      EXPECT_EQ(testing::ReadFile(dir / "update_Korvana.exe"), "OLD");
      EXPECT_EQ(testing::ReadFile(dir / "update_version.txt"), *c.pending);
    } else {
      // With nothing pending beforehand, a refusal must not create an executable.
      EXPECT_FALSE(fs::exists(dir / "update_Korvana.exe"));
    }
  }
}

// Every way a check can fail leaves the pending update exactly as it was and
// no temporary file behind, and logs one line that says why.
TEST_F(UpdateCheckTest, RefusedReleaseLeavesPendingUpdateUntouchedAndSaysWhy) {
  std::string tampered = *exe_;
  // Flips one bit of the byte at index 102405. The size stays the same, so the size check passes
  // and only the hash can tell the difference.
  tampered[tampered.size() / 3] ^= 0x01;
  const std::string good = manifest_of("2.0");
  std::string relabelled = manifest_of("1.2");  // an older release's manifest, relabelled
  // Signed before the next line changes the text: the signature covers version=1.2 while the
  // served manifest says 9.2.
  const std::string old_sig = signed_by(keys_, relabelled);
  // 11 is the length of "version=1.2"; the replacement is equally long, so only the version
  // changes.
  relabelled.replace(relabelled.find("version=1.2"), 11, "version=9.2");
  std::string crlf;
  // This text is signed as it stands, so it passes the signature check and has to be refused by
  // the parser.
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const std::string shorter = exe_->substr(0, exe_->size() - 1);
  const std::string longer = *exe_ + "X";
  // Replaces manifest and signature together, so that the case gets past the signature and fails
  // at a later check.
  auto signed_manifest = [&](const std::string& m) {
    return std::map<std::string, std::optional<Served>>{
        {"/rel/manifest.txt", Served{.body = m}},
        {"/rel/manifest.txt.sig", Served{.body = signed_by(keys_, m)}}};
  };
  struct Case {
    const char* name;
    // Only the paths that differ from the good 2.0 release; an empty map serves that release
    // unchanged and leaves the refusal to the limits below.
    std::map<std::string, std::optional<Served>> serve;  // nullopt: 404
    std::string logged;                                   // part of the one line that says why
    uint64_t max_download = 0, min_free = 0;              // 0: the defaults
  };
  // Each case runs with 1.0 installed and 1.5 pending, so 0.5 fails against the first and 1.2 only
  // against the second. The delays of 2500 and 3500 ms exceed the one-second time-outs from opts.
  // A reserve of UINT64_MAX / 2 is more than the disk has available, so disk_has_room fails at its
  // first comparison.
  const Case cases[] = {
      // The manifest and its signature.
      {"an older release, correctly signed", signed_manifest(manifest_of("0.5")),
       "Atualização 0.5 recusada: mais antiga que a versão instalada 1.0"},
      {"older than the pending one, correctly signed", signed_manifest(manifest_of("1.2")),
       "Atualização 1.2 recusada: mais antiga que a atualização pendente 1.5"},
      {"an older release's manifest relabelled with a higher version",
       {{"/rel/manifest.txt", Served{.body = relabelled}},
        {"/rel/manifest.txt.sig", Served{.body = old_sig}}},
       "a assinatura manifest.txt.sig não confere"},
      {"manifest signed by another key",
       {{"/rel/manifest.txt.sig", Served{.body = signed_by(other_, good)}}},
       "a assinatura manifest.txt.sig não confere"},
      {"signature garbage", {{"/rel/manifest.txt.sig", Served{.body = "not a signature"}}},
       "a assinatura manifest.txt.sig não confere"},
      {"signature empty", {{"/rel/manifest.txt.sig", Served{.body = ""}}},
       "a assinatura manifest.txt.sig não confere"},
      {"signature missing", {{"/rel/manifest.txt.sig", std::nullopt}},
       "manifest.txt.sig não obtido: HTTP 404"},
      {"no manifest, only a legacy version.txt with a higher number",
       {{"/rel/manifest.txt", std::nullopt}, {"/rel/version.txt", Served{.body = "9.9"}}},
       "manifest.txt: HTTP 404"},
      {"manifest 500", {{"/rel/manifest.txt", Served{.status = 500, .body = good}}},
       "manifest.txt: HTTP 500"},
      {"manifest slower than its time-out",
       {{"/rel/manifest.txt", Served{.body = good, .delay_ms = 2500}}},
       "Verificação de atualização falhou: manifest.txt:"},
      {"manifest larger than 4096 bytes",
       {{"/rel/manifest.txt", Served{.body = good + std::string(5000, '#')}}},
       "Verificação de atualização falhou: manifest.txt:"},
      {"manifest for another platform, signed",
       signed_manifest(manifest_of("2.0", *exe_, other_platform())),
       "recusada: feita para a plataforma " + other_platform()},
      {"manifest with CR LF line ends, signed", signed_manifest(crlf),
       "manifest.txt inválido: linha 1: caractere não permitido"},
      {"manifest declaring more than the cap", {}, "o manifesto declara 307217 bytes, acima do limite de 1000", 1000},
      // The executable against the manifest.
      {"executable whose hash differs from the manifest",
       {{"/rel/Korvana.exe", Served{.body = tampered}}},
       "recusada: o SHA-256 de Korvana.exe"},
      {"executable one byte over the manifest's size",
       {{"/rel/Korvana.exe", Served{.body = longer}}},
       "Korvana.exe passa dos 307217 bytes do manifesto; download interrompido"},
      {"endless executable, cut off at the manifest's size",
       {{"/rel/Korvana.exe", Served{.body = std::string(60000, 'x'), .endless = true}}},
       "Korvana.exe passa dos 307217 bytes do manifesto; download interrompido"},
      {"executable one byte short of the manifest's size",
       {{"/rel/Korvana.exe", Served{.body = shorter}}},
       "Korvana.exe tem 307216 bytes, o manifesto declara 307217"},
      {"a release signed for another executable",
       signed_manifest(manifest_of("2.0", tampered)),
       "recusada: o SHA-256 de Korvana.exe"},
      // The transfer.
      {"a disk without room", {}, "não baixada: pouco espaço livre em disco", 0, UINT64_MAX / 2},
      {"executable 404", {{"/rel/Korvana.exe", std::nullopt}}, "Korvana.exe: HTTP 404"},
      {"executable cut part-way", {{"/rel/Korvana.exe", Served{.body = *exe_, .cut = true}}},
       "Atualização 2.0 não baixada: Korvana.exe:"},
      {"chunked executable cut part-way",
       {{"/rel/Korvana.exe", Served{.body = *exe_, .cut = true, .chunked = true}}},
       "Atualização 2.0 não baixada: Korvana.exe:"},
      {"executable stalls longer than its time-out",
       {{"/rel/Korvana.exe", Served{.body = *exe_, .stall_ms = 3500}}},
       "Atualização 2.0 não baixada: Korvana.exe:"},
  };
  // Stops the test here if the executable's size is ever changed, rather than letting several
  // cases fail on their log text.
  ASSERT_EQ(exe_->size(), 307217u);  // the sizes the lines above name
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the good release back first, undoing whatever the previous case replaced or removed at
    // these three paths.
    publish("2.0");
    for (const auto& [path, served] : c.serve) {
      if (served) {
        server_.Put(path, *served);
      } else {
        server_.Remove(path);
      }
    }
    testing::TempDir dir;
    testing::WriteFile(dir / "version.txt", "1.0");
    testing::WriteFile(dir / "update_Korvana.exe", "OLD");
    testing::WriteFile(dir / "update_version.txt", "1.5");
    // Taken after the station is set up and before the manager exists, so any file added, changed
    // or removed by the check shows as a difference.
    const auto before = files(dir.path());
    UpdateManager::Options o = opts();
    o.dir = dir.path();
    // Zero keeps the value from opts, so a case cannot ask for a limit of 0 bytes.
    if (c.max_download) o.max_download_bytes = c.max_download;
    if (c.min_free) o.min_free_bytes = c.min_free;
    LogCapture log;
    {
      // Destroyed at the end of this scope, so its thread has ended and can add neither files nor
      // log lines while the results are compared.
      UpdateManager m(o);
      m.iniciar_verificacao(server_.Url("/rel"));
      ASSERT_TRUE(m.aguardar_ciclos(1, 60s));
    }
    EXPECT_EQ(files(dir.path()), before);
    const std::string text = log.text();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    // One newline means one log line: a second warning for the same refusal, or a message broken
    // over two lines, would fail here.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

TEST_F(UpdateCheckTest, RsaReleaseKeyIsAccepted) {
  const std::string manifest = manifest_of("3.0");
  server_.Put("/rel/manifest.txt", Served{.body = manifest});
  // Signed with the suite's second key, an RSA one, whose own anchor is passed to opts below. The
  // other tests verify against the EC key.
  server_.Put("/rel/manifest.txt.sig", Served{.body = signed_by(other_, manifest)});
  // A chunked response does not announce its length in advance, so the size is known only from the
  // bytes counted as they arrive.
  server_.Put("/rel/Korvana.exe", Served{.body = *exe_, .chunked = true});
  EXPECT_TRUE(check_once(opts(other_->path() + "/anchor.pem")));
  EXPECT_EQ(shown(testing::ReadFile(station_ / "update_Korvana.exe")), shown(*exe_));
}

TEST_F(UpdateCheckTest, WithoutTrustAnchorNothingIsEverAccepted) {
  // A valid release is on offer, so a refusal can only come from the anchor.
  publish();
  EXPECT_FALSE(check_once(opts(station_ / "no-such-anchor.pem")));
  // Has the outer form of a PEM key but no usable key inside: the file can be read, yet loading it
  // must fail.
  testing::WriteFile(station_ / "bad-anchor.pem",
                     "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  // check_once builds a new manager, which is needed here because one instance loads its anchor a
  // single time.
  EXPECT_FALSE(check_once(opts(station_ / "bad-anchor.pem")));
  EXPECT_FALSE(fs::exists(station_ / "update_version.txt"));
}

TEST_F(UpdateCheckTest, UnreadableInstalledVersionEndsTheCheck) {
  publish();
  // A directory makes the read fail with something other than not found, so obter_versao_local
  // throws instead of returning "0.0.0".
  fs::create_directory(station_ / "version.txt");  // exists, cannot be read as a file
  LogCapture log;
  // check_once also expects the first cycle to complete, which shows that the loop caught the
  // exception and still counted the cycle.
  EXPECT_FALSE(check_once(opts()));
  EXPECT_NE(log.text().find("Verificação de atualização falhou: "), std::string::npos)
      << log.text();
  // The installed version is read only after the manifest has been verified, so these two requests
  // are made and the executable is not asked for.
  EXPECT_EQ(server_.Requests(),
            (std::vector<std::string>{"/rel/manifest.txt", "/rel/manifest.txt.sig"}));
}

TEST_F(UpdateCheckTest, LocationIsStoredWithoutTrailingSlashes) {
  publish("1.0");
  UpdateManager m(opts());
  m.iniciar_verificacao(server_.Url("/rel///"));
  EXPECT_EQ(m.update_url(), server_.Url("/rel"));
  ASSERT_TRUE(m.aguardar_ciclos(1, 60s));
  // A slash left on the stored location would show here as a doubled slash in the requested path.
  EXPECT_EQ(server_.Requests().at(0), "/rel/manifest.txt");
}

TEST_F(UpdateCheckTest, LocationOfOnlySlashesIsEmptyAndNeverChecked) {
  UpdateManager m(opts());
  m.iniciar_verificacao("///");
  // The location is set but empty, unlike the absent value before any call to iniciar_verificacao.
  EXPECT_EQ(m.update_url(), "");
  EXPECT_TRUE(m.thread_ativa());
  // A cycle that skips its check is counted too, so this wait ends although nothing is requested.
  ASSERT_TRUE(m.aguardar_ciclos(1, 60s));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UpdateCheckTest, ConcurrentConfigurationsStartOneChecker) {
  publish("1.0");
  // Installed equals published, so a check ends after the signature and costs exactly two
  // requests, which the last line counts on.
  testing::WriteFile(station_ / "version.txt", "1.0");
  UpdateManager m(opts());
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    // Eight threads race for the exchange on thread_ativa_; the one that reads false starts the
    // checker, and the others just store the same location again.
    callers.emplace_back([&] { m.iniciar_verificacao(server_.Url("/rel")); });
  }
  for (auto& t : callers) t.join();
  ASSERT_TRUE(m.aguardar_ciclos(1, 60s));
  std::this_thread::sleep_for(300ms);  // room for a second checker to show itself
  // With a four-hour interval one checker has finished one cycle by now; a second checker would
  // raise the count to 2.
  EXPECT_EQ(m.ciclos(), 1u);
  EXPECT_EQ(server_.Requests().size(), 2u);  // manifest.txt and its signature
}

TEST_F(UpdateCheckTest, NewLocationIsUsedFromTheNextCycle) {
  const std::string manifest = manifest_of("1.0");
  // The same manifest and signature serve both locations, since the signature covers the text and
  // not the place it came from.
  for (const char* at : {"/a", "/b"}) {
    server_.Put(std::string(at) + "/manifest.txt", Served{.body = manifest});
    server_.Put(std::string(at) + "/manifest.txt.sig", Served{.body = signed_by(keys_, manifest)});
  }
  // Up to date, so each cycle stops after fetching the signature. That makes manifest.txt.sig the
  // last request of a cycle and needs no executable on the server.
  testing::WriteFile(station_ / "version.txt", "1.0");
  UpdateManager::Options o = opts();
  // Short enough for several cycles to pass within the test.
  o.interval = 200ms;
  UpdateManager m(o);
  m.iniciar_verificacao(server_.Url("/a"));
  ASSERT_TRUE(m.aguardar_ciclos(1, 60s));
  // The checker already runs, so this call only replaces the stored location; the loop reads it
  // when its next cycle begins.
  m.iniciar_verificacao(server_.Url("/b"));
  // A cycle that was already under way may still use the old location; the
  // one after it cannot.
  uint64_t now = m.ciclos();
  // If now is 1, cycle 2 may have copied /a before the change, but cycle 3 begins after it and
  // must use /b, so the wait is for 3.
  ASSERT_TRUE(m.aguardar_ciclos(now + 2, 60s));
  auto requests = server_.Requests();
  EXPECT_EQ(requests.front(), "/a/manifest.txt");
  EXPECT_EQ(requests.back(), "/b/manifest.txt.sig");
}

}  // namespace
}  // namespace korvana::update
