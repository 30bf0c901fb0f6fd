// The updater run as a real process in a station directory, with stand-in
// agents that leave a marker saying which of them was started.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/testing.h"
#include "updater/testdata/run_in.h"

namespace {

namespace fs = std::filesystem;
namespace kt = korvana::testing;

std::string OldAgent() { return kt::ReadFile(kt::BinaryPath("updater-build/stand_in_old")); }
std::string NewAgent() { return kt::ReadFile(kt::BinaryPath("updater-build/stand_in_new")); }

void PutExecutable(const std::string& path, const std::string& bytes) {
  kt::WriteFile(path, bytes);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// What a file holds, as a test message shows it: "old" or "new" for the
// stand-in agents, short texts whole, "<dir>" for a directory.
std::string Shown(const fs::directory_entry& e) {
  if (e.is_directory()) return "<dir>";
  std::string bytes = kt::ReadFile(e.path().string());
  if (bytes == OldAgent()) return "old";
  if (bytes == NewAgent()) return "new";
  return bytes.size() <= 64 ? bytes : std::to_string(bytes.size()) + " bytes";
}

// The files in `dir` with what they hold, the stand-ins' marker left aside.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("marker.txt", 0) == 0) continue;
    out[name] = Shown(e);
  }
  return out;
}

struct Case {
  const char* name;
  bool korvana, version, update_exe, update_version;
  bool version_is_dir;  // version.txt is a non-empty directory: it cannot be deleted
  // Expected afterwards: the files, the marker ("" = nothing started), the exit status.
  std::map<std::string, std::string> files;
  std::string marker;
  int exit_code;
};

class UpdaterTest : public ::testing::TestWithParam<Case> {};

TEST_P(UpdaterTest, AppliesPendingUpdateAndStartsAgent) {
  const Case& c = GetParam();
  kt::TempDir dir;
  if (c.korvana) PutExecutable(dir / "Korvana.exe", OldAgent());
  if (c.version) kt::WriteFile(dir / "version.txt", "1.0");
  if (c.version_is_dir) {
    fs::create_directory(dir / "version.txt");
    kt::WriteFile(dir / "version.txt/keep", "x");
  }
  if (c.update_exe) PutExecutable(dir / "update_Korvana.exe", NewAgent());
  if (c.update_version) kt::WriteFile(dir / "update_version.txt", "2.0");

  auto start = std::chrono::steady_clock::now();
  int rc = updater_testing::RunIn(dir.path(), kt::BinaryPath("updater"));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(rc, c.exit_code);

  if (c.marker.empty()) {
    EXPECT_FALSE(fs::exists(dir / "marker.txt"));
  } else {
    // The started agent ends once its marker is written.
    ASSERT_TRUE(updater_testing::WaitForFile(dir / "marker.txt", 30));
    // It was started in a session of its own.
    EXPECT_EQ(kt::ReadFile(dir / "marker.txt"), c.marker + " 1");
  }
  EXPECT_EQ(Files(dir.path()), c.files);
  // The one-second pause comes before any file of a pending update is touched.
  if (c.update_exe && c.update_version) {
    EXPECT_GE(took, 1.0);
  }
}

// Columns: name; installed Korvana.exe, version.txt, update_Korvana.exe,
// update_version.txt, version.txt a directory; then what is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterTest,
    ::testing::Values(
        // clang-format off
        Case{"AllFour",             true,  true,  true,  true,  false,
             {{"Korvana.exe", "new"}, {"version.txt", "2.0"}},
             "new", 0},
        Case{"OnlyUpdateExe",       true,  true,  true,  false, false,
             {{"Korvana.exe", "old"}, {"version.txt", "1.0"}, {"update_Korvana.exe", "new"}},
             "old", 0},
        Case{"OnlyUpdateVersion",   true,  true,  false, true,  false,
             {{"Korvana.exe", "old"}, {"version.txt", "1.0"}, {"update_version.txt", "2.0"}},
             "old", 0},
        Case{"NothingInstalledYet", false, false, true,  true,  false,
             {{"Korvana.exe", "new"}, {"version.txt", "2.0"}},
             "new", 0},
        Case{"NoFiles",             false, false, false, false, false, {}, "", 0},
        // version.txt cannot be deleted: the new executable stays installed, the
        // rest of the sequence is not attempted, the new agent is started.
        Case{"VersionCannotBeDeleted", true, false, true, true, true,
             {{"Korvana.exe", "new"}, {"version.txt", "<dir>"}, {"update_version.txt", "2.0"}},
             "new", 0}),
    // clang-format on
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdaterStartTest, AgentThatCannotBeStartedGivesNonZeroStatus) {
  kt::TempDir dir;
  kt::WriteFile(dir / "Korvana.exe", OldAgent());  // not executable
  fs::permissions(dir / "Korvana.exe", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(updater_testing::RunIn(dir.path(), kt::BinaryPath("updater")), 0);
  EXPECT_FALSE(fs::exists(dir / "marker.txt"));
}

}  // namespace
