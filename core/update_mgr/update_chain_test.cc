// The whole update path: the agent's checker downloads a signed release into
// a station directory, then the real updater program swaps the files and
// starts the new agent (a stand-in that leaves a marker).
#include <gtest/gtest.h>

#include <filesystem>

#include "core/update_mgr/testdata/release_server.h"
#include "core/update_mgr/update_manager.h"
#include "tests/testing.h"
#include "updater/testdata/run_in.h"

namespace korvana::update {
namespace {

namespace fs = std::filesystem;
using update_testing::Served;
using namespace std::chrono_literals;

TEST(UpdateChainTest, DownloadedReleaseIsInstalledAndStartedByUpdater) {
  testing::TempDir keys, station;
  update_testing::MakeReleaseKey(keys.path(), "ec");
  const std::string old_agent =
      testing::ReadFile(testing::BinaryPath("updater-build/stand_in_old"));
  const std::string new_agent =
      testing::ReadFile(testing::BinaryPath("updater-build/stand_in_new"));

  testing::WriteFile(station / "Korvana.exe", old_agent);
  fs::permissions(station / "Korvana.exe", fs::perms::owner_all);
  testing::WriteFile(station / "version.txt", "1.0.0");

  update_testing::ReleaseServer server;
  server.Put("/releases/version.txt", Served{.body = "1.1.0\n"});
  server.Put("/releases/Korvana.exe", Served{.body = new_agent});
  server.Put("/releases/Korvana.exe.sig",
             Served{.body = update_testing::Sign(keys.path(), new_agent)});

  {
    UpdateManager::Options o;
    o.dir = station.path();
    o.trust_anchor = keys / "anchor.pem";
    UpdateManager checker(o);
    checker.iniciar_verificacao(server.Url("/releases/"));
    ASSERT_TRUE(checker.aguardar_ciclos(1, 60s));
  }
  ASSERT_EQ(testing::ReadFile(station / "update_version.txt"), "1.1.0");

  EXPECT_EQ(updater_testing::RunIn(station.path(), testing::BinaryPath("updater")), 0);
  ASSERT_TRUE(updater_testing::WaitForFile(station / "marker.txt", 30));
  EXPECT_EQ(testing::ReadFile(station / "marker.txt"), "new 1");
  EXPECT_EQ(testing::ReadFile(station / "Korvana.exe"), new_agent);
  EXPECT_EQ(testing::ReadFile(station / "version.txt"), "1.1.0");
  EXPECT_FALSE(fs::exists(station / "update_Korvana.exe"));
  EXPECT_FALSE(fs::exists(station / "update_version.txt"));
}

}  // namespace
}  // namespace korvana::update
