// The whole update path: releases made by the publisher's tool
// (scripts/sign_release.sh), the agent's checker downloading one into a
// station directory, then the real updater program swapping the files and
// starting the new agent (a stand-in that leaves a marker).
#include <gtest/gtest.h>

#include <filesystem>

#include "core/update_mgr/release_manifest.h"
#include "core/update_mgr/testdata/release_server.h"
#include "core/update_mgr/update_manager.h"
#include "tests/testing.h"
#include "updater/testdata/run_in.h"

namespace korvana::update {
namespace {

namespace fs = std::filesystem;
using update_testing::Served;
using namespace std::chrono_literals;

// Both are kept as the exact bytes of the tool's files, since the signature covers the manifest
// byte for byte.
struct Release {
  std::string manifest, signature;
};

// A release directory made by the publisher's tool; its manifest and signature.
Release make_release(const testing::TempDir& keys, const std::string& exe_path,
                    const std::string& version) {
  // The version is part of the directory name, so releases made in one test do not overwrite each
  // other.
  const std::string out = keys / ("release-" + version);
  auto r = testing::RunCommand({"bash", testing::SourcePath("scripts/sign_release.sh"), "--key",
                                keys / "release-key.pem", "--version", version, "--platform",
                                this_platform(), "--anchor", keys / "anchor.pem", "--out", out,
                                exe_path});
  // Throws because gtest's ASSERT macros work only in functions returning void, and this one
  // returns the release.
  if (r.exit_code != 0) throw std::runtime_error("sign_release.sh: " + r.out + r.err);
  return {testing::ReadFile(out + "/manifest.txt"), testing::ReadFile(out + "/manifest.txt.sig")};
}

// One check of `location` by the agent's checker in `station`.
void check_once(const testing::TempDir& keys, const testing::TempDir& station,
               const std::string& location) {
  UpdateManager::Options o;
  o.dir = station.path();
  o.trust_anchor = keys / "anchor.pem";
  // A new checker for each call, so what one check leaves to the next is what lies in the station
  // directory.
  UpdateManager checker(o);
  checker.iniciar_verificacao(location);
  // A failed ASSERT leaves only this helper; the calling test carries on with its own
  // expectations.
  ASSERT_TRUE(checker.aguardar_ciclos(1, 60s));
}

// The station directory is carried through the whole test: three refused offers, one accepted
// download, the swap by the updater, then one more refused offer. The order matters, because each
// stage starts from the files the one before it left.
TEST(UpdateChainTest, OlderReleaseUnderAHigherLabelIsRefusedThenANewerOneInstalls) {
  testing::TempDir keys, station;
  update_testing::MakeReleaseKey(keys.path(), "ec");
  const std::string old_path = testing::BinaryPath("updater-build/stand_in_old");
  const std::string new_path = testing::BinaryPath("updater-build/stand_in_new");
  const std::string old_agent = testing::ReadFile(old_path);
  const std::string new_agent = testing::ReadFile(new_path);

  testing::WriteFile(station / "Korvana.exe", old_agent);
  fs::permissions(station / "Korvana.exe", fs::perms::owner_all);
  // 1.0.0 lies between the two releases made below, 0.9.0 and 1.1.0, so one is a step back and the
  // other a step forward.
  testing::WriteFile(station / "version.txt", "1.0.0");

  // An earlier release, correctly signed in its day, and the real next one.
  const Release old_release = make_release(keys, old_path, "0.9.0");
  const Release next = make_release(keys, new_path, "1.1.0");
  std::string relabelled = old_release.manifest;
  // Both strings are 13 characters long, so only the version changes and the manifest stays well
  // formed. Its bytes no longer match the signature made for 0.9.0.
  relabelled.replace(relabelled.find("version=0.9.0"), 13, "version=9.0.0");

  update_testing::ReleaseServer server;
  struct Attack {
    const char* name;
    std::string manifest, signature, exe;
  };
  // Each offer has one thing wrong. The first is genuinely signed but older than the installed
  // 1.0.0; the second claims a higher version under a signature made for other bytes; the third
  // has a genuine manifest and signature, but its size and digest were taken from the executable
  // at new_path, not from the one served.
  const Attack attacks[] = {
      {"the older release as it was signed", old_release.manifest, old_release.signature,
       old_agent},
      {"the older release relabelled 9.0.0", relabelled, old_release.signature, old_agent},
      {"the next release's manifest over the older executable", next.manifest, next.signature,
       old_agent},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    server.Put("/releases/version.txt", Served{.body = "9.0.0\n"});  // what agents once trusted
    server.Put("/releases/manifest.txt", Served{.body = a.manifest});
    server.Put("/releases/manifest.txt.sig", Served{.body = a.signature});
    server.Put("/releases/Korvana.exe", Served{.body = a.exe});
    check_once(keys, station, server.Url("/releases/"));
    // Neither staged file may appear. This also keeps the rounds independent, as the station is
    // not reset between them.
    EXPECT_FALSE(fs::exists(station / "update_Korvana.exe"));
    EXPECT_FALSE(fs::exists(station / "update_version.txt"));
  }

  server.Put("/releases/manifest.txt", Served{.body = next.manifest});
  server.Put("/releases/manifest.txt.sig", Served{.body = next.signature});
  server.Put("/releases/Korvana.exe", Served{.body = new_agent});
  check_once(keys, station, server.Url("/releases/"));
  // The server still offers version.txt with 9.0.0, so finding 1.1.0 here shows that the staged
  // version comes from the signed manifest. ASSERT, because the updater has nothing to install
  // without a staged release.
  ASSERT_EQ(testing::ReadFile(station / "update_version.txt"), "1.1.0");

  EXPECT_EQ(updater_testing::RunIn(station.path(), testing::BinaryPath("updater")), 0);
  // The updater's exit code does not show that the new agent ran; the marker does, and it may
  // appear only after a while, hence the wait.
  ASSERT_TRUE(updater_testing::WaitForFile(station / "marker.txt", 30));
  EXPECT_EQ(testing::ReadFile(station / "marker.txt"), "new 1");
  EXPECT_EQ(testing::ReadFile(station / "Korvana.exe"), new_agent);
  EXPECT_EQ(testing::ReadFile(station / "version.txt"), "1.1.0");
  // The staged files must be gone after the swap, which also lets the last check below start from
  // a clean station.
  EXPECT_FALSE(fs::exists(station / "update_Korvana.exe"));
  EXPECT_FALSE(fs::exists(station / "update_version.txt"));

  // Installed, the older release stays refused.
  server.Put("/releases/manifest.txt", Served{.body = old_release.manifest});
  server.Put("/releases/manifest.txt.sig", Served{.body = old_release.signature});
  server.Put("/releases/Korvana.exe", Served{.body = old_agent});
  // Here the manifest, signature and executable all belong together, so only the version, 0.9.0
  // against the installed 1.1.0, gives a reason to refuse.
  check_once(keys, station, server.Url("/releases/"));
  EXPECT_FALSE(fs::exists(station / "update_Korvana.exe"));
}

}  // namespace
}  // namespace korvana::update
