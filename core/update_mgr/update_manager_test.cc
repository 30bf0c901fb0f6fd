// The update checker against a real release server on loopback, with release
// keys made by openssl.
#include "core/update_mgr/update_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
using update_testing::ReleaseServer;
using update_testing::Served;
using namespace std::chrono_literals;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A file's content as a test message shows it: short texts whole, binary
// contents as their size and hash.
std::string Shown(const std::string& bytes) {
  if (bytes.size() <= 64) return bytes;
  return std::to_string(bytes.size()) + " bytes #" +
         std::to_string(std::hash<std::string>{}(bytes));
}

// Every file in `dir` with its content (as Shown).
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] =
        e.is_directory() ? "<dir>" : Shown(testing::ReadFile(e.path().string()));
  }
  return out;
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testing::TempDir();
    other_ = new testing::TempDir();
    update_testing::MakeReleaseKey(keys_->path(), "ec");
    update_testing::MakeReleaseKey(other_->path(), "rsa");
    exe_ = new std::string(RandomBytes(300 * 1024 + 17, 1));
    sig_ = new std::string(update_testing::Sign(keys_->path(), *exe_));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
    delete exe_;
    delete sig_;
  }

  // A release "2.0" published at /rel, signed with the release key.
  void Publish(const std::string& version = "2.0\n") {
    server_.Put("/rel/version.txt", Served{.body = version});
    server_.Put("/rel/Korvana.exe", Served{.body = *exe_});
    server_.Put("/rel/Korvana.exe.sig", Served{.body = *sig_});
  }

  UpdateManager::Options Opts(std::string anchor = "") {
    UpdateManager::Options o;
    o.dir = station_.path();
    o.trust_anchor = anchor.empty() ? keys_->path() + "/anchor.pem" : anchor;
    o.version_timeout_seconds = 1;
    o.download_timeout_seconds = 1;
    return o;
  }

  bool CheckOnce(UpdateManager::Options o) {
    UpdateManager m(std::move(o));
    m.iniciar_verificacao(server_.Url("/rel"));
    EXPECT_TRUE(m.aguardar_ciclos(1, 60s));
    return fs::exists(station_ / "update_Korvana.exe");
  }

  static testing::TempDir* keys_;
  static testing::TempDir* other_;
  static std::string* exe_;
  static std::string* sig_;
  ReleaseServer server_;
  testing::TempDir station_;
};
testing::TempDir* UpdateCheckTest::keys_;
testing::TempDir* UpdateCheckTest::other_;
std::string* UpdateCheckTest::exe_;
std::string* UpdateCheckTest::sig_;

TEST_F(UpdateCheckTest, VerifiedDownloadBecomesThePendingUpdate) {
  Publish(" 2.0\r\n");
  testing::WriteFile(station_ / "version.txt", "1.0");
  testing::WriteFile(station_ / "Korvana.download.Ab12Cd",
                     "cut off by an earlier end of the agent");
  UpdateManager m(Opts());
  m.iniciar_verificacao(server_.Url("/rel"));
  ASSERT_TRUE(m.aguardar_ciclos(1, 60s));

  EXPECT_EQ(Files(station_.path()),
            (std::map<std::string, std::string>{{"version.txt", "1.0"},
                                                {"update_Korvana.exe", Shown(*exe_)},
                                                {"update_version.txt", "2.0"}}));
  struct stat st {};
  ASSERT_EQ(::stat((station_ / "update_Korvana.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(server_.Requests(), (std::vector<std::string>{"/rel/version.txt", "/rel/Korvana.exe",
                                                          "/rel/Korvana.exe.sig"}));
}

// Which published versions are downloaded, given the installed and pending ones.
TEST_F(UpdateCheckTest, DownloadsOnlyAVersionNewerThanTheInstalledAndPendingOnes) {
  struct Case {
    std::optional<std::string> installed, pending;
    std::string published;
    bool downloads;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "0.0.0", false},  // no version.txt: installed is 0.0.0
      {std::nullopt, std::nullopt, "1.0", true},
      {"1.2.0", std::nullopt, "1.2", false},  // merely written differently
      {"2.0", std::nullopt, "1.0", false},    // an older release, correctly signed
      {"0.9", std::nullopt, "0.0.1", false},
      {"1.9", std::nullopt, "1.10", true},    // numbers, not text
      {"1.10", std::nullopt, "1.9", false},
      {" 1.0\n", std::nullopt, "1.0\n", false},
      {"1.0", "1.1", " 1.1 ", false},  // already pending
      {"1.0", "1.3", "1.2", false},    // older than the pending one
      {"1.0", "1.1", "1.2", true},     // a newer one replaces the pending update
      {"dev", std::nullopt, "1.0", true},
      {"1.0", std::nullopt, "2.0-beta", false},  // not a version
      {"1.0", std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("installed=" + c.installed.value_or("-") + " pending=" + c.pending.value_or("-") +
                 " published=" + c.published);
    testing::TempDir dir;
    UpdateManager::Options o = Opts();
    o.dir = dir.path();
    if (c.installed) testing::WriteFile(dir / "version.txt", *c.installed);
    if (c.pending) {
      testing::WriteFile(dir / "update_Korvana.exe", "OLD");
      testing::WriteFile(dir / "update_version.txt", *c.pending);
    }
    Publish(c.published);
    UpdateManager m(o);
    m.iniciar_verificacao(server_.Url("/rel/"));
    ASSERT_TRUE(m.aguardar_ciclos(1, 60s));
    if (c.downloads) {
      EXPECT_EQ(Shown(testing::ReadFile(dir / "update_Korvana.exe")), Shown(*exe_));
      EXPECT_EQ(testing::ReadFile(dir / "update_version.txt"),
                c.published);  // cases with no white space
    } else if (c.pending) {
      EXPECT_EQ(testing::ReadFile(dir / "update_Korvana.exe"), "OLD");
      EXPECT_EQ(testing::ReadFile(dir / "update_version.txt"), *c.pending);
    } else {
      EXPECT_FALSE(fs::exists(dir / "update_Korvana.exe"));
    }
  }
}

// Every way a check can fail leaves the pending update exactly as it was and
// no temporary file behind.
TEST_F(UpdateCheckTest, FailedCheckLeavesPendingUpdateUntouched) {
  std::string tampered = *exe_;
  tampered[tampered.size() / 3] ^= 0x01;
  const std::string other_sig = update_testing::Sign(other_->path(), *exe_);
  struct Case {
    const char* name;
    std::map<std::string, std::optional<Served>> serve;  // nullopt: 404
    uint64_t max_download = 0, min_free = 0;              // 0: the defaults
  };
  const Case cases[] = {
      {"an older release, correctly signed", {{"/rel/version.txt", Served{.body = "0.0.1"}}}},
      {"an endless executable",
       {{"/rel/Korvana.exe", Served{.body = std::string(60000, 'x'), .endless = true}}},
       2u << 20},
      {"an executable over the cap", {}, exe_->size() - 1},
      {"a disk without room", {}, 0, UINT64_MAX / 2},
      {"version 404", {{"/rel/version.txt", std::nullopt}}},
      {"version 500", {{"/rel/version.txt", Served{.status = 500, .body = "2.0"}}}},
      {"version slower than its time-out",
       {{"/rel/version.txt", Served{.body = "2.0", .delay_ms = 2500}}}},
      {"executable 404", {{"/rel/Korvana.exe", std::nullopt}}},
      {"executable cut part-way", {{"/rel/Korvana.exe", Served{.body = *exe_, .cut = true}}}},
      {"chunked executable cut part-way",
       {{"/rel/Korvana.exe", Served{.body = *exe_, .cut = true, .chunked = true}}}},
      {"executable stalls longer than its time-out",
       {{"/rel/Korvana.exe", Served{.body = *exe_, .stall_ms = 3500}}}},
      {"tampered executable", {{"/rel/Korvana.exe", Served{.body = tampered}}}},
      {"signature missing", {{"/rel/Korvana.exe.sig", std::nullopt}}},
      {"signature by another key", {{"/rel/Korvana.exe.sig", Served{.body = other_sig}}}},
      {"signature garbage", {{"/rel/Korvana.exe.sig", Served{.body = "not a signature"}}}},
      {"signature empty", {{"/rel/Korvana.exe.sig", Served{.body = ""}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish();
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
    const auto before = Files(dir.path());
    UpdateManager::Options o = Opts();
    o.dir = dir.path();
    if (c.max_download) o.max_download_bytes = c.max_download;
    if (c.min_free) o.min_free_bytes = c.min_free;
    UpdateManager m(o);
    m.iniciar_verificacao(server_.Url("/rel"));
    ASSERT_TRUE(m.aguardar_ciclos(1, 60s));
    EXPECT_EQ(Files(dir.path()), before);
  }
}

TEST_F(UpdateCheckTest, RsaReleaseKeyIsAccepted) {
  server_.Put("/rel/version.txt", Served{.body = "3.0"});
  server_.Put("/rel/Korvana.exe", Served{.body = *exe_, .chunked = true});
  server_.Put("/rel/Korvana.exe.sig", Served{.body = update_testing::Sign(other_->path(), *exe_)});
  EXPECT_TRUE(CheckOnce(Opts(other_->path() + "/anchor.pem")));
  EXPECT_EQ(Shown(testing::ReadFile(station_ / "update_Korvana.exe")), Shown(*exe_));
}

TEST_F(UpdateCheckTest, WithoutTrustAnchorNothingIsEverAccepted) {
  Publish();
  EXPECT_FALSE(CheckOnce(Opts(station_ / "no-such-anchor.pem")));
  testing::WriteFile(station_ / "bad-anchor.pem",
                     "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  EXPECT_FALSE(CheckOnce(Opts(station_ / "bad-anchor.pem")));
  EXPECT_FALSE(fs::exists(station_ / "update_version.txt"));
}

TEST_F(UpdateCheckTest, UnreadableInstalledVersionEndsTheCheck) {
  Publish();
  fs::create_directory(station_ / "version.txt");  // exists, cannot be read as a file
  EXPECT_FALSE(CheckOnce(Opts()));
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{"/rel/version.txt"});
}

TEST_F(UpdateCheckTest, LocationIsStoredWithoutTrailingSlashes) {
  Publish("1.0");
  UpdateManager m(Opts());
  m.iniciar_verificacao(server_.Url("/rel///"));
  EXPECT_EQ(m.update_url(), server_.Url("/rel"));
  ASSERT_TRUE(m.aguardar_ciclos(1, 60s));
  EXPECT_EQ(server_.Requests().at(0), "/rel/version.txt");
}

TEST_F(UpdateCheckTest, LocationOfOnlySlashesIsEmptyAndNeverChecked) {
  UpdateManager m(Opts());
  m.iniciar_verificacao("///");
  EXPECT_EQ(m.update_url(), "");
  EXPECT_TRUE(m.thread_ativa());
  ASSERT_TRUE(m.aguardar_ciclos(1, 60s));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UpdateCheckTest, ConcurrentConfigurationsStartOneChecker) {
  Publish("1.0");
  testing::WriteFile(station_ / "version.txt", "1.0");
  UpdateManager m(Opts());
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] { m.iniciar_verificacao(server_.Url("/rel")); });
  }
  for (auto& t : callers) t.join();
  ASSERT_TRUE(m.aguardar_ciclos(1, 60s));
  std::this_thread::sleep_for(300ms);  // room for a second checker to show itself
  EXPECT_EQ(m.ciclos(), 1u);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(UpdateCheckTest, NewLocationIsUsedFromTheNextCycle) {
  server_.Put("/a/version.txt", Served{.body = "1.0"});
  server_.Put("/b/version.txt", Served{.body = "1.0"});
  testing::WriteFile(station_ / "version.txt", "1.0");
  UpdateManager::Options o = Opts();
  o.interval = 200ms;
  UpdateManager m(o);
  m.iniciar_verificacao(server_.Url("/a"));
  ASSERT_TRUE(m.aguardar_ciclos(1, 60s));
  m.iniciar_verificacao(server_.Url("/b"));
  // A cycle that was already under way may still use the old location; the
  // one after it cannot.
  uint64_t now = m.ciclos();
  ASSERT_TRUE(m.aguardar_ciclos(now + 2, 60s));
  auto requests = server_.Requests();
  EXPECT_EQ(requests.front(), "/a/version.txt");
  EXPECT_EQ(requests.back(), "/b/version.txt");
}

}  // namespace
}  // namespace korvana::update
