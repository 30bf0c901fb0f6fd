// The pending results store under threads and against a directory that
// goes away: group commit, parallel saves, a failed write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/store/pending_store.h"
#include "core/store/pending_store_testing.h"
#include "tests/testing.h"

namespace korvana::store {
namespace {

using korvana::testing::TempDir;
using pending_testing::Ok;
using pending_testing::Result;

// A failed save must leave no trace: the same store object, not a reopened one, has to work again
// once the directory is back.
TEST(PendingStore, AFileThatCannotBeWrittenFailsTheSaveAndTheNextSaveRereads) {
  TempDir dir;
  std::string logs = dir / "logs";
  std::filesystem::create_directory(logs);
  PendingStore store(Env::Default(), logs + "/pendencias.json");
  ASSERT_TRUE(store.salvar_pendencia("a", 1).ok());
  // Renaming keeps the files' bytes, so "a" can be read again later; deleting the directory would
  // lose it.
  std::filesystem::rename(logs, dir / "away");  // the directory is gone
  EXPECT_FALSE(store.salvar_pendencia("b", 2).ok());
  std::filesystem::rename(dir / "away", logs);
  ASSERT_TRUE(store.salvar_pendencia("c", 3).ok());
  // "b" is absent because its save reported failure, so it may linger neither in memory nor on
  // disk.
  EXPECT_EQ(Ok(store.ler_pendencias()), Json({{"a", 1}, {"c", 3}}));
}

// Saves and removals from many threads: none loses another's change.
TEST(PendingStore, ParallelSavesAndRemovalsLoseNothing) {
  TempDir dir;
  PendingStore store(Env::Default(), dir / "pendencias.json");
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Ids are unique to a thread, such as "2-7", so no other thread can replace or remove this
        // one's results.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        // A failed ASSERT inside the lambda ends only this thread's work; the test still joins the
        // others and checks the totals.
        ASSERT_TRUE(store.salvar_pendencia(id, Result("authorized")).ok());
        if (i % 2 == 1) {
          EXPECT_TRUE(Ok(store.remover_pendencia(id)));
        }
        // At i = 0, 10, 20 and 30 the whole store is read amid the writes; the value is dropped,
        // but a failed read still fails the test.
        if (i % 10 == 0) Ok(store.ler_pendencias());
      }
    });
  }
  for (auto& t : threads) t.join();
  Json all = Ok(store.ler_pendencias());
  // Odd i are removed and even i stay: 20 of 40 per thread, 80 in all.
  EXPECT_EQ(all.size(), size_t(kThreads * kEach / 2));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; i += 2)
      EXPECT_TRUE(all.contains(std::to_string(t) + "-" + std::to_string(i)));
}

// Saves that arrive while a write is in progress share the next flush of the
// journal, and none returns before a flush holding its record has finished.
TEST(PendingStore, ConcurrentSavesShareFlushesAndReturnOnlyOnceFlushed) {
  // An in-memory Env whose journal flushes take a while, counting them and
  // remembering how much of the journal the last one covered.
  class SlowEnv final : public Env {
   public:
    std::unique_ptr<Env> mem = NewMemEnv();
    // Atomic because it is incremented before mu is taken.
    std::atomic<int> syncs{0};
    std::mutex mu;
    std::string flushed;  // the journal as of the last finished flush
    bool FileExists(const std::string& p) override { return mem->FileExists(p); }
    Status ReadFile(const std::string& p, std::string* c) override { return mem->ReadFile(p, c); }
    Status WriteFileAtomic(const std::string& p, std::string_view c, const std::string& t,
                           int m) override {
      Status s = mem->WriteFileAtomic(p, c, t, m);
      // A journal written whole does not pass through Sync, so its text is recorded as flushed
      // here; otherwise a record carried in it would look unflushed.
      if (p.ends_with(".journal")) {
        std::lock_guard<std::mutex> l(mu);
        flushed = std::string(c);
      }
      return s;
    }
    Status CreateNewFile(const std::string& p, std::string_view c, int m) override {
      return mem->CreateNewFile(p, c, m);
    }
    Status CreateDirs(const std::string& p) override { return mem->CreateDirs(p); }
    Status RemoveFile(const std::string& p) override { return mem->RemoveFile(p); }
    Status GetFileId(const std::string& p, FileId* id) override { return mem->GetFileId(p, id); }
    Status ReplaceFile(const std::string& p, std::string_view c) override {
      return mem->ReplaceFile(p, c);
    }
    Status SyncPaths(const std::vector<std::string>& p) override { return mem->SyncPaths(p); }
    Status OpenAppendFile(const std::string& p, std::unique_ptr<AppendFile>* f) override {
      std::unique_ptr<AppendFile> inner;
      Status s = mem->OpenAppendFile(p, &inner);
      if (!s.ok()) return s;
      struct Slow final : AppendFile {
        SlowEnv* env;
        std::string path;
        std::unique_ptr<AppendFile> inner;
        Status Append(std::string_view d) override { return inner->Append(d); }
        Status Sync() override {
          // The wait gives the other threads time to queue their records behind this flush.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ++env->syncs;
          // Read after the wait, so records appended during it count as covered by this flush.
          std::string now;
          (void)env->mem->ReadFile(path, &now);
          // Held until the inner Sync has returned, so a thread that checks `flushed` cannot see
          // this text before the flush ends.
          std::lock_guard<std::mutex> l(env->mu);
          env->flushed = now;
          return inner->Sync();
        }
      };
      auto slow = std::make_unique<Slow>();
      slow->env = this;
      slow->path = p;
      slow->inner = std::move(inner);
      *f = std::move(slow);
      return s;
    }
  } env;
  // The hour's delay keeps the background rewrite from starting a new journal, which would drop
  // records the threads look for. The Env is declared first, so it outlives the store.
  PendingStore store(&env, "logs/pendencias.json", {std::chrono::hours(1)});
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "t" + std::to_string(t);
      ASSERT_TRUE(store.salvar_pendencia(id, Result("authorized")).ok());
      std::lock_guard<std::mutex> l(env.mu);
      // The quotes and colon match the whole key, so "t1" is not found inside "t10".
      EXPECT_NE(env.flushed.find("\"" + id + "\": "), std::string::npos)
          << "returned before its flush";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Ok(store.ler_pendencias()).size(), size_t(kThreads));
  EXPECT_GE(env.syncs.load(), 1);
  // One flush per save would give 16; fewer proves that some saves shared one.
  EXPECT_LT(env.syncs.load(), kThreads);
}

}  // namespace
}  // namespace korvana::store
