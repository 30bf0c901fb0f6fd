/*
 * Checks the pending store at three levels: its contract over both a real and an in-memory file
 * system, its behaviour under failing writes and many threads, and the HTTP routes on top of it.
 * The parameterised cases share a fixture that can read the snapshot and journal directly, change
 * them without the store knowing, and reopen the store as a restart would. They keep the
 * background rewrite out of the way and call compactar() when they want the snapshot brought up to
 * date. The route cases use the process-wide store, whose path is fixed once, so the suite must
 * enter its temporary directory before anything initialises it.
 */
#include "api/fiscal_routes/pending_store.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "api/fiscal_routes/fiscal_routes.h"
#include "port/env_testing.h"
#include "tests/test_company.h"
#include "tests/testing.h"
#include "tests/served_app.h"

namespace korvana::fiscal_routes {
namespace {

using korvana::testing::ReadFile;
using korvana::testing::TempDir;
using korvana::testing::WriteFile;

// Equal arguments give equal objects, so tests can compare whole stored values and not just single
// fields.
Json Result(const std::string& status, const std::string& message = "") {
  Json r = {{"status", status},
            {"accessKey", korvana::testing::kChaveNfce},
            {"protocol", "135240000000001"},
            {"xmlBase64", "PE5GZT4="},
            {"totals", {{"totalProducts", 10.5}, {"totalDocument", 10.5}}},
            {"sefaz", {{"cStat", 100}, {"message", message}}}};
  return r;
}

// The store over the real file system and over an in-memory Env: both must
// behave the same.
class PendingStoreTest : public BothEnvsTest {
 protected:
  // The base set-up comes first because it provides env_. The interval of one hour keeps the
  // background rewrite from running in the middle of a case, so a test can tell what is in the
  // journal from what is in the snapshot.
  void SetUp() override {
    BothEnvsTest::SetUp();
    path_ = in_memory() ? std::string("logs/pendencias.json") : dir_ / "pendencias.json";
    store_ = std::make_unique<PendingStore>(env_, path_, PendingStoreOptions{std::chrono::hours(1)});
    journal_ = store_->journal_path();
  }
  // A read error comes back as text in angle brackets, so a comparison fails showing the reason,
  // and a file that is absent is not confused with an empty one.
  std::string FileText() {
    std::string text;
    Status s = env_->ReadFile(path_, &text);
    return s.ok() ? text : "<" + s.message() + ">";
  }
  // The snapshot once the store has rewritten it from the journal.
  std::string SnapshotText() {
    store_->compactar();
    return FileText();
  }
  // Goes through the Env and not the store, which makes it the act of another writer.
  void Replace(const std::string& text) { ASSERT_TRUE(env_->WriteFileAtomic(path_, text).ok()); }
  // A store opened afresh over the same files, as after a restart; no
  // background rewrite of its own.
  void Restart() {
    // The old store must be gone before the new one is built. Assigning directly would construct
    // the second while the first still had the same files open, and that is not what a restart
    // looks like.
    store_.reset();
    store_ = std::make_unique<PendingStore>(env_, path_, PendingStoreOptions{std::chrono::hours(1)});
  }
  std::string JournalText() {
    std::string text;
    EXPECT_TRUE(env_->ReadFile(journal_, &text).ok());
    return text;
  }

  // dir_ is declared before store_, so the store is destroyed, and its thread joined, before the
  // directory goes.
  TempDir dir_;
  std::string path_;
  std::string journal_;
  std::unique_ptr<PendingStore> store_;
};

TEST_P(PendingStoreTest, SavesReplacesAndRemovesInTheSingleLineForm) {
  EXPECT_EQ(store_->ler_pendencias(), Json::object());
  // False is the whole answer for an unknown id: no error, and no file as a side effect.
  EXPECT_FALSE(store_->remover_pendencia("nada"));
  EXPECT_FALSE(env_->FileExists(path_));  // no file made by a removal of nothing

  store_->salvar_pendencia("doc-1", Result("authorized"));
  store_->salvar_pendencia("doc-2", Result("contingency"));
  store_->salvar_pendencia("doc-1", Result("rejected"));  // replaced in its place
  Json expected = {{"doc-1", Result("rejected")}, {"doc-2", Result("contingency")}};
  EXPECT_EQ(store_->ler_pendencias(), expected);
  EXPECT_EQ(store_->ler_pendencia("doc-1"), Result("rejected"));
  EXPECT_EQ(store_->ler_pendencia("doc-3"), std::nullopt);
  // The exact text also checks the order of members: doc-1 was saved a second time after doc-2 and
  // must still stand ahead of it.
  EXPECT_EQ(SnapshotText(), dumps_ascii(expected));

  EXPECT_TRUE(store_->remover_pendencia("doc-1"));
  EXPECT_EQ(store_->ler_pendencias(), Json({{"doc-2", Result("contingency")}}));
  EXPECT_TRUE(store_->remover_pendencia("doc-2"));
  // Removing the last entry leaves a snapshot with an empty object, not an empty or deleted file.
  EXPECT_EQ(SnapshotText(), "{}");
}

TEST_P(PendingStoreTest, NonAsciiTextIsWrittenEscapedAndReadBackUnchanged) {
  Json r = Result("rejected", "Rejeição: não autorizado — código ç");
  store_->salvar_pendencia("transação-1", r);
  // The braces evaluate from left to right, so the journal is read before SnapshotText() rewrites
  // the snapshot from it. Both forms must be pure ASCII, the id included.
  for (const std::string& text : {JournalText(), SnapshotText()}) {
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
  }
  std::string text = FileText();
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
  // The raw strings look for the escapes themselves, a backslash followed by u and four digits: ç
  // is U+00E7, ã is U+00E3 and the long dash is U+2014.
  EXPECT_NE(text.find(R"(Rejei\u00e7\u00e3o)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(\u2014)"), std::string::npos) << text;
  PendingStore fresh(env_, path_);  // nothing remembered: from the file alone
  EXPECT_EQ(fresh.ler_pendencias(), Json({{"transação-1", r}}));
  // A second save makes the store handle the escaped entry along with a new one; the older value
  // must come through it unchanged.
  fresh.salvar_pendencia("x", 1);
  EXPECT_EQ(fresh.ler_pendencias()["transação-1"], r);
}

// In every round the store holds "mine" in memory and on disk when the file changes beneath it.
// The next save must build on what the file holds then, and not on what the store remembers.
TEST_P(PendingStoreTest, FollowsChangesMadeToTheFileBehindItsBack) {
  store_->salvar_pendencia("mine", Result("authorized"));
  struct Change {
    const char* name;
    std::function<void()> apply;
    Json before;  // what the next save must find
  } changes[] = {
      {"replaced by another writer", [&] { Replace(R"({"theirs": 1})"); }, {{"theirs", 1}}},
      {"rewritten in place, same size",
       [&] {
         // WriteFile acts on the real file system only, so the in-memory run has to go through the
         // Env.
         if (!in_memory()) {
           WriteFile(path_, R"({"thairs": 1})");
         } else {
           Replace(R"({"thairs": 1})");
         }
       },
       {{"thairs", 1}}},
      {"removed", [&] { ASSERT_TRUE(env_->RemoveFile(path_).ok()); }, Json::object()},
  };
  for (const auto& c : changes) {
    store_->salvar_pendencia("mine", Result("authorized"));
    store_->compactar();  // the other writer changes a file that holds "mine"
    c.apply();
    store_->salvar_pendencia("new", 2);
    // What the other writer left, plus the new entry. In the first round that is {"theirs": 1,
    // "new": 2}; "mine" must not come back from memory or from the journal.
    Json expected = c.before;
    expected["new"] = 2;
    EXPECT_EQ(store_->ler_pendencias(), expected) << c.name;
    store_->remover_pendencia("new");
  }
}

TEST_P(PendingStoreTest, AFileThatIsNotAnObjectFailsEveryOperationAndStaysAsItWas) {
  store_->salvar_pendencia("a", 1);  // the store has something remembered
  // Covers text that is no JSON at all, valid JSON of the wrong kind, an empty file and an object
  // cut off before its end. An empty file is an error too, unlike a file that does not exist.
  for (const char* bad : {"isto não é JSON", "[1, 2]", "\"texto\"", "", "{\"a\": 1"}) {
    Replace(bad);
    EXPECT_THROW(store_->ler_pendencias(), PendingStoreError) << bad;
    EXPECT_THROW(store_->ler_pendencia("a"), PendingStoreError) << bad;
    EXPECT_THROW(store_->salvar_pendencia("b", 2), PendingStoreError) << bad;
    EXPECT_THROW(store_->remover_pendencia("a"), PendingStoreError) << bad;
    // An id that is not stored throws as well instead of returning false, since the store cannot
    // know what a file it cannot read contains.
    EXPECT_THROW(store_->remover_pendencia("zzz"), PendingStoreError) << bad;
    // Checked after the failed save and removals, so none of them may have overwritten the text
    // with remembered entries.
    EXPECT_EQ(FileText(), bad);
  }
  // The failure is not remembered: the same store object works as soon as the file is an object
  // again, with no restart.
  Replace(R"({"a": 1})");  // repaired: the store works again
  store_->salvar_pendencia("b", 2);
  EXPECT_EQ(store_->ler_pendencias(), Json({{"a", 1}, {"b", 2}}));
}

// What a save reports as done is in the journal: a restart finds it whether
// or not the snapshot was rewritten, and the snapshot stays a whole object.
TEST_P(PendingStoreTest, ARestartReplaysTheJournalOverTheSnapshot) {
  store_->salvar_pendencia("a", 1);
  store_->salvar_pendencia("b", 2);
  store_->compactar();
  // From here on the changes are in the journal only. Replayed over {"a": 1, "b": 2}, they add c,
  // drop a and set b to 3, which leaves b followed by c.
  store_->salvar_pendencia("c", Result("authorized"));
  EXPECT_TRUE(store_->remover_pendencia("a"));
  store_->salvar_pendencia("b", 3);
  EXPECT_EQ(FileText(), R"({"a": 1, "b": 2})");  // not rewritten yet
  const Json expected = {{"b", 3}, {"c", Result("authorized")}};
  Restart();
  EXPECT_EQ(store_->ler_pendencias(), expected);
  // The snapshot on disk was last seen holding "a", so a true result here would mean that its
  // removal had been lost in the replay.
  EXPECT_FALSE(store_->remover_pendencia("a"));
  Restart();  // twice: replaying what the snapshot already holds changes nothing
  EXPECT_EQ(store_->ler_pendencias(), expected);
  EXPECT_EQ(SnapshotText(), dumps_ascii(expected));
  // This restart follows a rewrite of the snapshot, so the result must be the same when the
  // snapshot already carries every change.
  Restart();
  EXPECT_EQ(store_->ler_pendencias(), expected);
}

// A crash in the middle of an append leaves part of a record at the end of
// the journal: it is dropped, and what is appended afterwards is read back.
TEST_P(PendingStoreTest, ARecordCutShortIsDroppedAndLaterRecordsFollowWhole) {
  store_->salvar_pendencia("kept", 1);
  std::string whole = JournalText();
  store_->salvar_pendencia("cut", Result("authorized"));
  const std::string with_record = JournalText();
  // An append leaves the earlier bytes alone, so what lies beyond the old length is exactly the
  // record of "cut".
  const std::string record = with_record.substr(whole.size());
  struct Cut {
    const char* name;
    std::string tail;
  } cuts[] = {
      {"half a record", record.substr(0, record.size() / 2)},
      {"no line end", record.substr(0, record.size() - 1)},
      {"wrong checksum", "0" + record.substr(1)},
      {"bytes of nothing", std::string(37, '\0')},
  };
  // Each round puts a damaged tail behind a good journal, opens the store, appends, and opens it
  // again.
  for (const auto& c : cuts) {
    // Closed before the journal is replaced, so that no open store is still appending to the file
    // being exchanged.
    store_.reset();
    ASSERT_TRUE(env_->WriteFileAtomic(journal_, whole + c.tail).ok());
    Restart();
    EXPECT_EQ(store_->ler_pendencias(), Json({{"kept", 1}})) << c.name;
    // The damaged tail must not remain in front of this record. If the new bytes were joined to
    // half a line, the second restart could not read them and "after" would be missing.
    store_->salvar_pendencia("after", 2);
    Restart();
    EXPECT_EQ(store_->ler_pendencias(), Json({{"kept", 1}, {"after", 2}})) << c.name;
    EXPECT_TRUE(store_->remover_pendencia("after"));
    // The next round starts from the journal as the store has left it. Replaying it gives "kept"
    // alone again, because "after" has been removed.
    whole = JournalText();
  }
}

// The archive file goes with the save's record: one that a crash or power
// cut left missing or torn is written again when the store opens.
TEST_P(PendingStoreTest, AnArchiveFileNamedByTheJournalIsRewrittenWhenMissingOrTorn) {
  const std::string xml = "<nfeProc versao=\"4.00\"><NFe/></nfeProc>";
  Json r = Result("authorized");
  // The entry carries the same XML as the archive file. The journal record holds the archive's
  // path and the entry's text, so this field is where the content for a rewrite can come from.
  r["xmlBase64"] = korvana::testing::Base64Encode(xml);
  // In the in-memory run this is merely a name; the file is written and read through env_ and does
  // not appear in the real directory.
  const std::string file = dir_ / (korvana::testing::kChaveNfce + ".xml");
  ArquivoXml arquivo{file, xml};
  EXPECT_TRUE(store_->salvar_pendencia("venda", r, arquivo).ok());
  std::string got;
  ASSERT_TRUE(env_->ReadFile(file, &got).ok());
  EXPECT_EQ(got, xml);
  for (const char* damage : {"missing", "torn", "empty"}) {
    // The damage is done while no store is open, as the repair belongs to opening.
    store_.reset();
    if (std::string(damage) == "missing") {
      ASSERT_TRUE(env_->RemoveFile(file).ok());
    } else {
      // The torn file keeps the first 9 bytes of the XML; the empty one exists with length zero,
      // so looking only at whether the file exists would not be enough.
      ASSERT_TRUE(env_->WriteFileAtomic(file, std::string(damage) == "torn" ? xml.substr(0, 9) : "").ok());
    }
    Restart();
    // The read comes before the look at the archive, because an operation makes the store load its
    // files before it answers.
    EXPECT_EQ(store_->ler_pendencias()["venda"], r) << damage;
    ASSERT_TRUE(env_->ReadFile(file, &got).ok()) << damage;
    EXPECT_EQ(got, xml) << damage;
  }
}

// A snapshot the store did not write (an older agent's, or one edited by
// hand) is read as JSON and written back in the single-line form.
TEST_P(PendingStoreTest, ASnapshotWrittenByOthersIsReadAndWrittenBackInTheSingleLineForm) {
  // This is not a raw string, so the compiler turns the two escapes into the letters themselves.
  // The file therefore has non-ASCII text and line breaks, neither of which the store would write.
  Replace("{\n  \"venda-1\": {\"status\": \"rejected\",\n \"msg\": \"Rejei\u00e7\u00e3o\"}\n}\n");
  Restart();
  const Json one = {{"venda-1", {{"status", "rejected"}, {"msg", "Rejeição"}}}};
  EXPECT_EQ(store_->ler_pendencias(), one);
  // A save of some other entry is enough to have the whole snapshot written again in the store's
  // own form, the older entry included.
  store_->salvar_pendencia("venda-2", 2);
  Json both = one;
  both["venda-2"] = 2;
  EXPECT_EQ(SnapshotText(), dumps_ascii(both));
  Restart();
  EXPECT_EQ(store_->ler_pendencias(), both);
}

// Parameterised cases do not run until they are instantiated, so a new TEST_P of this fixture
// depends on this line.
KORVANA_TEST_BOTH_ENVS(PendingStoreTest);

TEST(PendingStore, AFileThatCannotBeWrittenFailsTheSaveAndTheNextSaveRereads) {
  TempDir dir;
  std::string logs = dir / "logs";
  std::filesystem::create_directory(logs);
  PendingStore store(Env::Default(), logs + "/pendencias.json");
  store.salvar_pendencia("a", 1);
  // Renaming the directory makes the path invalid without touching the files in it, so the write
  // fails and the earlier save is still there to be found once the name is restored.
  std::filesystem::rename(logs, dir / "away");  // the directory is gone
  EXPECT_THROW(store.salvar_pendencia("b", 2), PendingStoreError);
  std::filesystem::rename(dir / "away", logs);
  // By now the failed save had already changed the entries in memory. The result must be "a" and
  // "c" only: if the store went on from that memory, "b" would appear although its caller was told
  // it had failed.
  store.salvar_pendencia("c", 3);
  EXPECT_EQ(store.ler_pendencias(), Json({{"a", 1}, {"c", 3}}));
}

// Saves and removals from many threads: none loses another's change.
TEST(PendingStore, ParallelSavesAndRemovalsLoseNothing) {
  TempDir dir;
  PendingStore store(Env::Default(), dir / "pendencias.json");
  // Of 40 ids per thread the 20 odd ones are removed again, so 4 threads leave 4 * 40 / 2 = 80
  // entries, the even ones.
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        store.salvar_pendencia(id, Result("authorized"));
        if (i % 2 == 1) {
          // The thread's own save has returned, and no other thread uses this id, so the removal
          // must find it.
          EXPECT_TRUE(store.remover_pendencia(id));
        }
        // Reads at i = 0, 10, 20 and 30 go through the same queue and so mix with other threads'
        // changes in the batches.
        if (i % 10 == 0) store.ler_pendencias();
      }
    });
  }
  for (auto& t : threads) t.join();
  Json all = store.ler_pendencias();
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
    // Does the real work for the calls below; the wrapper only adds delay and bookkeeping around
    // it.
    std::unique_ptr<Env> mem = NewMemEnv();
    std::atomic<int> syncs{0};
    std::mutex mu;
    std::string flushed;  // the journal as of the last finished flush
    bool FileExists(const std::string& p) override { return mem->FileExists(p); }
    Status ReadFile(const std::string& p, std::string* c) override { return mem->ReadFile(p, c); }
    Status WriteFileAtomic(const std::string& p, std::string_view c, const std::string& t,
                           int m) override {
      Status s = mem->WriteFileAtomic(p, c, t, m);
      // The first batch makes the journal with a whole atomic write and not with Append and Sync.
      // Unless that counted as flushed too, the threads of that batch would find no trace of their
      // records. It does not add to syncs.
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
    // Wraps the journal's append file so that Sync can be slowed down and observed; Append passes
    // straight through.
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
          // While the writer sleeps here it does not hold the store's lock, so other threads can
          // queue their saves, and these form the next batch.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ++env->syncs;
          std::string now;
          (void)env->mem->ReadFile(path, &now);
          // The saving threads read this string as soon as their calls return, so it is changed
          // under the mutex.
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
  // The long interval keeps a background rewrite from writing the journal in the middle of the
  // measurement.
  PendingStore store(&env, "logs/pendencias.json", {std::chrono::hours(1)});
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "t" + std::to_string(t);
      store.salvar_pendencia(id, Result("authorized"));
      std::lock_guard<std::mutex> l(env.mu);
      // Looked up right after the save returns. The search includes both quotes around the id, so
      // "t1" is not mistaken for "t10" or "t15".
      EXPECT_NE(env.flushed.find("\"" + id + "\": "), std::string::npos)
          << "returned before its flush";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.ler_pendencias().size(), size_t(kThreads));
  // Only batches after the first one call Sync, so at least one shows that some saves were
  // appended to an existing journal.
  EXPECT_GE(env.syncs.load(), 1);
  EXPECT_LT(env.syncs.load(), kThreads);
}

// The two routes over the process-wide store, fixed in a temporary working
// directory for this suite.
class PendingRoutesTest : public ::testing::Test {
 protected:
  // The order matters: init_pending_store() takes the working directory on its first call in the
  // process and keeps that path, so the change of directory has to be in effect by then.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    chdir_ = new korvana::testing::ScopedChdir(dir_->path());
    ASSERT_TRUE(init_pending_store().ok());
  }
  // Undone in the reverse order of the set-up, so the directory change ends before the directory
  // itself is deleted.
  static void TearDownTestSuite() {
    delete chdir_;
    delete dir_;
  }
  void SetUp() override {
    // The process-wide store outlives each test. Removing its file is seen as an outside change,
    // and the store then starts empty instead of showing the previous test's entries.
    std::filesystem::remove(PENDING_FILE());
    register_pending_routes(app_);
    served_ = std::make_unique<testing::ServedApp>(app_);
    port_ = served_->port();
  }
  void TearDown() override {
    served_.reset();
  }
  httplib::Result Get() { return httplib::Client("127.0.0.1", port_).Get("/api/fiscal/pending"); }
  // The content type is a parameter so that a test can send a valid body under a type the HTTP
  // layer refuses.
  httplib::Result Ack(const std::string& body, const char* type = "application/json") {
    return httplib::Client("127.0.0.1", port_).Post("/api/fiscal/pending/ack", body, type);
  }
  // Includes the inode, so a file exchanged by an atomic rename gives a different stamp even if
  // its size is the same.
  static std::string Stamp() {
    struct stat st;
    if (::stat(PENDING_FILE().c_str(), &st) != 0) return "absent";
    return std::to_string(st.st_ino) + "/" + std::to_string(st.st_mtim.tv_nsec) + "/" +
           std::to_string(st.st_size);
  }

  // Shared by the suite and held by pointer, since they are created in SetUpTestSuite and not when
  // the program starts. The members after them are new for each test.
  static TempDir* dir_;
  static korvana::testing::ScopedChdir* chdir_;
  http::App app_;
  int port_ = 0;
  std::unique_ptr<testing::ServedApp> served_;
};
TempDir* PendingRoutesTest::dir_ = nullptr;
korvana::testing::ScopedChdir* PendingRoutesTest::chdir_ = nullptr;

// The path is absolute, and the logs directory exists because initialisation creates it, not
// because a save has run.
TEST_F(PendingRoutesTest, FileIsFixedBelowTheWorkingDirectory) {
  EXPECT_EQ(PENDING_FILE(),
            (std::filesystem::current_path() / "logs" / "pendencias.json").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir_->path() + "/logs"));
}

TEST_F(PendingRoutesTest, ListsAndAcknowledges) {
  auto res = Get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body), Json::object());

  pending_store().salvar_pendencia("venda-1", Result("authorized", "Autorizado o uso da NF-e"));
  pending_store().salvar_pendencia("venda-2", Result("rejected", "Rejeição: ç"));
  res = Get();
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body),
            Json({{"venda-1", Result("authorized", "Autorizado o uso da NF-e")},
                  {"venda-2", Result("rejected", "Rejeição: ç")}}));

  // Acknowledging nothing stored, or nothing at all, changes nothing.
  std::string before = Stamp();
  // Only the first body names an id to look for. The others are an object without the field, a
  // number in its place and an array, and the route treats them as nothing to do.
  for (const char* body :
       {R"({"documentId": "desconhecido"})", R"({})", R"({"documentId": 5})", R"([])"}) {
    res = Ack(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << body;
    EXPECT_EQ(Json::parse(res->body), Json({{"status", "ok"}})) << body;
    EXPECT_EQ(Stamp(), before) << body;
  }
  // Refused bodies have no effect either.
  EXPECT_EQ(Ack(R"({"documentId": "venda-1"})", "text/plain")->status, 415);
  // The final brace of the object is left out, so the request is refused before any id is looked
  // at.
  EXPECT_EQ(Ack(R"({"documentId": "venda-1")")->status, 400);
  // One entry of 129 characters, which has to be longer than the limit for ids; the body is
  // otherwise valid.
  EXPECT_EQ(Ack(Json({{"documentId", std::string(129, 'v')}}).dump())->status, 400);
  EXPECT_EQ(Stamp(), before);

  res = Ack(R"({"documentId": "venda-1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body), Json({{"status", "ok"}}));
  EXPECT_EQ(Json::parse(Get()->body), Json({{"venda-2", Result("rejected", "Rejeição: ç")}}));
}

// SetUp has removed the file, so the store starts from nothing; a removal that finds no entry must
// not write an empty object in its place.
TEST_F(PendingRoutesTest, AcknowledgingWithoutAFileCreatesNone) {
  EXPECT_EQ(Ack(R"({"documentId": "x"})")->status, 200);
  EXPECT_FALSE(std::filesystem::exists(PENDING_FILE()));
}

TEST_F(PendingRoutesTest, AFileThatIsNotJsonIsA500AndIsLeftAsItWas) {
  const std::string garbage = "{\"venda-1\": {\"status\": \"auth";  // cut off
  // Replaces the file directly, so the store has to notice that it is no longer what it remembers
  // before it can answer.
  WriteFile(PENDING_FILE(), garbage);
  auto res = Get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  res = Ack(R"({"documentId": "venda-1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // Byte for byte the same after both requests: the unreadable text is kept for someone to repair
  // and is not overwritten by an empty object.
  EXPECT_EQ(ReadFile(PENDING_FILE()), garbage);
}

}  // namespace
}  // namespace korvana::fiscal_routes
