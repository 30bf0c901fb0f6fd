// A child process saves pending results (each with its archive file) in a
// loop and is killed with SIGKILL at random moments, also while it rewrites
// the snapshot; after each kill the snapshot must be a whole JSON object, and
// the store opened afresh must hold every save the child reported as
// finished, with its archive file whole, and none of the removals it
// reported as finished.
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

#include "core/store/pending_store.h"
#include "core/config/json.h"
#include "tests/testing.h"

extern char** environ;

namespace korvana {
namespace {

TEST(PendingCrash, EveryReportedSaveSurvivesSigkill) {
  testing::TempDir dir;
  const std::string child = testing::BinaryPath("core/store/pending_crash_child");
  const std::string file = dir / "pendencias.json";
  std::filesystem::create_directory(dir / "xmls");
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
    // Snapshot rewrites right after changes, or a little later.
    std::string compact_ms = std::to_string(round % 3 == 0 ? 0 : round % 3 == 1 ? 2 : 50);
    std::vector<char*> argv = {const_cast<char*>(child.c_str()),
                               const_cast<char*>(dir.path().c_str()), prefix.data(),
                               compact_ms.data(), nullptr};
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

    if (std::filesystem::exists(file)) {
      Json snapshot;
      std::string text = testing::ReadFile(file);
      ASSERT_NO_THROW(snapshot = Json::parse(text)) << "round " << round << ": " << text.substr(0, 200);
      ASSERT_TRUE(snapshot.is_object()) << "round " << round;
    }
    // Opened afresh, as the agent does after a crash.
    Json stored;
    {
      store::PendingStore store(Env::Default(), file, {std::chrono::hours(1)});
      StatusOr<Json> read = store.ler_pendencias();
      ASSERT_TRUE(read.ok()) << "round " << round << ": " << read.status().message();
      stored = *read;
    }
    for (const auto& id : saved) {
      if (removing.count(id)) continue;
      ASSERT_TRUE(stored.contains(id)) << "round " << round << ": lost " << id;
      EXPECT_EQ(stored[id]["sefaz"]["message"], "Autorização concedida " + id);
      const std::string xml = testing::ReadFile(dir / ("xmls/" + id + ".xml"));
      ASSERT_EQ(xml.substr(0, 18 + id.size()), "<nfeProc><id>" + id + "</id>") << "round " << round;
      ASSERT_EQ(xml.size(), 18 + id.size() + 300 + 10) << "round " << round << ": torn " << id;
    }
    for (const auto& id : removed) ASSERT_FALSE(stored.contains(id)) << "came back: " << id;
  }
  {
    // Everything ends up in the snapshot once it is rewritten.
    store::PendingStore store(Env::Default(), file, {std::chrono::hours(1)});
    ASSERT_TRUE(store.compact().ok());
    StatusOr<Json> final_state = store.ler_pendencias();
    ASSERT_TRUE(final_state.ok()) << final_state.status().message();
    EXPECT_EQ(Json::parse(testing::ReadFile(file)), *final_state);
  }
  EXPECT_GT(saved.size(), 10u);  // the kills landed while the child was saving
}

}  // namespace
}  // namespace korvana
