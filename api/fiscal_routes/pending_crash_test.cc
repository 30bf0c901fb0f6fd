// A child process saves pending results in a loop and is killed with SIGKILL
// at random moments; after each kill the file must be a whole JSON object
// holding every save the child reported as finished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/config/json.h"
#include "tests/testing.h"

extern char** environ;

namespace korvana {
namespace {

TEST(PendingCrash, EveryReportedSaveSurvivesSigkill) {
  testing::TempDir dir;
  const std::string child = testing::BinaryPath("api/fiscal_routes/pending_crash_child");
  const std::string file = dir / "pendencias.json";
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> saved;     // saves reported as finished
  std::set<std::string> removing;  // removals started (finished or not)
  std::set<std::string> removed;   // removals reported as finished
  constexpr int kRounds = 60;
  // On a slow or loaded machine (sanitizer builds) few saves finish within the
  // first rounds' delays; go on with longer ones until enough have.
  for (int round = 0; round < kRounds || (saved.size() <= 10 && round < 4 * kRounds); ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    std::string prefix = "r" + std::to_string(round);
    std::vector<char*> argv = {const_cast<char*>(child.c_str()),
                               const_cast<char*>(dir.path().c_str()), prefix.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, child.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // Kill at a random moment: from right at start to well into the loop.
    const unsigned max_delay_us = round < kRounds ? 40000 : 250000;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % max_delay_us));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    std::string reported;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) reported.append(buf, size_t(n));
    ::close(out[0]);
    std::istringstream lines(reported);
    for (std::string line; std::getline(lines, line);) {
      std::string id = line.substr(1);
      (line[0] == '+' ? saved : line[0] == '-' ? removing : removed).insert(id);
    }

    if (!std::filesystem::exists(file)) {
      ASSERT_TRUE(saved.empty()) << "round " << round;
      continue;
    }
    Json stored;
    std::string text = testing::ReadFile(file);
    ASSERT_NO_THROW(stored = Json::parse(text)) << "round " << round << ": " << text.substr(0, 200);
    ASSERT_TRUE(stored.is_object()) << "round " << round;
    for (const auto& id : saved) {
      if (removing.count(id)) continue;
      ASSERT_TRUE(stored.contains(id)) << "round " << round << ": lost " << id;
      EXPECT_EQ(stored[id]["sefaz"]["message"], "Autorização concedida " + id);
    }
    for (const auto& id : removed) ASSERT_FALSE(stored.contains(id)) << "came back: " << id;
  }
  EXPECT_GT(saved.size(), 10u);  // the kills landed while the child was saving
}

}  // namespace
}  // namespace korvana
