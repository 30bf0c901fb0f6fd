#include "core/store/pending_store.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "core/store/pending_store_testing.h"
#include "port/env_testing.h"
#include "tests/testing.h"

namespace korvana::store {
namespace {

using korvana::testing::TempDir;
using korvana::testing::WriteFile;
using pending_testing::Ok;
using pending_testing::Result;

// The store over the real file system and over an in-memory Env: both must
// behave the same.
class PendingStoreTest : public BothEnvsTest {
 protected:
  void SetUp() override {
    BothEnvsTest::SetUp();
    path_ = in_memory() ? std::string("logs/pendencias.json") : dir_ / "pendencias.json";
    store_ = std::make_unique<PendingStore>(env_, path_, PendingStoreOptions{std::chrono::hours(1)});
    journal_ = store_->journal_path();
  }
  std::string FileText() {
    std::string text;
    Status s = env_->ReadFile(path_, &text);
    return s.ok() ? text : "<" + s.message() + ">";
  }
  // The snapshot once the store has rewritten it from the journal.
  std::string SnapshotText() {
    EXPECT_TRUE(store_->compact().ok());
    return FileText();
  }
  void Replace(const std::string& text) { ASSERT_TRUE(env_->WriteFileAtomic(path_, text).ok()); }
  // A store opened afresh over the same files, as after a restart; no
  // background rewrite of its own.
  void Restart() {
    store_.reset();
    store_ = std::make_unique<PendingStore>(env_, path_, PendingStoreOptions{std::chrono::hours(1)});
  }
  std::string JournalText() {
    std::string text;
    EXPECT_TRUE(env_->ReadFile(journal_, &text).ok());
    return text;
  }

  TempDir dir_;
  std::string path_;
  std::string journal_;
  std::unique_ptr<PendingStore> store_;
};

TEST_P(PendingStoreTest, SavesReplacesAndRemovesInTheSingleLineForm) {
  EXPECT_EQ(Ok(store_->ler_pendencias()), Json::object());
  EXPECT_FALSE(Ok(store_->remover_pendencia("nada")));
  EXPECT_FALSE(env_->FileExists(path_));  // no file made by a removal of nothing

  ASSERT_TRUE(store_->salvar_pendencia("doc-1", Result("authorized")).ok());
  ASSERT_TRUE(store_->salvar_pendencia("doc-2", Result("contingency")).ok());
  ASSERT_TRUE(store_->salvar_pendencia("doc-1", Result("rejected")).ok());  // replaced in its place
  Json expected = {{"doc-1", Result("rejected")}, {"doc-2", Result("contingency")}};
  EXPECT_EQ(Ok(store_->ler_pendencias()), expected);
  EXPECT_EQ(Ok(store_->ler_pendencia("doc-1")), Result("rejected"));
  EXPECT_EQ(Ok(store_->ler_pendencia("doc-3")), std::nullopt);
  EXPECT_EQ(SnapshotText(), dumps_ascii(expected));

  EXPECT_TRUE(Ok(store_->remover_pendencia("doc-1")));
  EXPECT_EQ(Ok(store_->ler_pendencias()), Json({{"doc-2", Result("contingency")}}));
  EXPECT_TRUE(Ok(store_->remover_pendencia("doc-2")));
  EXPECT_EQ(SnapshotText(), "{}");
}

TEST_P(PendingStoreTest, NonAsciiTextIsWrittenEscapedAndReadBackUnchanged) {
  Json r = Result("rejected", "Rejeição: não autorizado — código ç");
  ASSERT_TRUE(store_->salvar_pendencia("transação-1", r).ok());
  for (const std::string& text : {JournalText(), SnapshotText()}) {
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
  }
  std::string text = FileText();
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
  EXPECT_NE(text.find(R"(Rejei\u00e7\u00e3o)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(\u2014)"), std::string::npos) << text;
  PendingStore fresh(env_, path_);  // nothing remembered: from the file alone
  EXPECT_EQ(Ok(fresh.ler_pendencias()), Json({{"transação-1", r}}));
  ASSERT_TRUE(fresh.salvar_pendencia("x", 1).ok());
  EXPECT_EQ(Ok(fresh.ler_pendencias())["transação-1"], r);
}

TEST_P(PendingStoreTest, FollowsChangesMadeToTheFileBehindItsBack) {
  ASSERT_TRUE(store_->salvar_pendencia("mine", Result("authorized")).ok());
  struct Change {
    const char* name;
    std::function<void()> apply;
    Json before;  // what the next save must find
  } changes[] = {
      {"replaced by another writer", [&] { Replace(R"({"theirs": 1})"); }, {{"theirs", 1}}},
      {"rewritten in place, same size",
       [&] {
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
    ASSERT_TRUE(store_->salvar_pendencia("mine", Result("authorized")).ok());
    ASSERT_TRUE(store_->compact().ok());  // the other writer changes a file that holds "mine"
    c.apply();
    ASSERT_TRUE(store_->salvar_pendencia("new", 2).ok());
    Json expected = c.before;
    expected["new"] = 2;
    EXPECT_EQ(Ok(store_->ler_pendencias()), expected) << c.name;
    ASSERT_TRUE(store_->remover_pendencia("new").ok());
  }
}

TEST_P(PendingStoreTest, AFileThatIsNotAnObjectFailsEveryOperationAndStaysAsItWas) {
  ASSERT_TRUE(store_->salvar_pendencia("a", 1).ok());  // the store has something remembered
  for (const char* bad : {"isto não é JSON", "[1, 2]", "\"texto\"", "", "{\"a\": 1"}) {
    Replace(bad);
    EXPECT_FALSE(store_->ler_pendencias().ok()) << bad;
    EXPECT_FALSE(store_->ler_pendencia("a").ok()) << bad;
    EXPECT_FALSE(store_->salvar_pendencia("b", 2).ok()) << bad;
    EXPECT_FALSE(store_->remover_pendencia("a").ok()) << bad;
    EXPECT_FALSE(store_->remover_pendencia("zzz").ok()) << bad;
    EXPECT_EQ(FileText(), bad);
  }
  Replace(R"({"a": 1})");  // repaired: the store works again
  ASSERT_TRUE(store_->salvar_pendencia("b", 2).ok());
  EXPECT_EQ(Ok(store_->ler_pendencias()), Json({{"a", 1}, {"b", 2}}));
}

// What a save reports as done is in the journal: a restart finds it whether
// or not the snapshot was rewritten, and the snapshot stays a whole object.
TEST_P(PendingStoreTest, ARestartReplaysTheJournalOverTheSnapshot) {
  ASSERT_TRUE(store_->salvar_pendencia("a", 1).ok());
  ASSERT_TRUE(store_->salvar_pendencia("b", 2).ok());
  ASSERT_TRUE(store_->compact().ok());
  ASSERT_TRUE(store_->salvar_pendencia("c", Result("authorized")).ok());
  EXPECT_TRUE(Ok(store_->remover_pendencia("a")));
  ASSERT_TRUE(store_->salvar_pendencia("b", 3).ok());
  EXPECT_EQ(FileText(), R"({"a": 1, "b": 2})");  // not rewritten yet
  const Json expected = {{"b", 3}, {"c", Result("authorized")}};
  Restart();
  EXPECT_EQ(Ok(store_->ler_pendencias()), expected);
  EXPECT_FALSE(Ok(store_->remover_pendencia("a")));
  Restart();  // twice: replaying what the snapshot already holds changes nothing
  EXPECT_EQ(Ok(store_->ler_pendencias()), expected);
  EXPECT_EQ(SnapshotText(), dumps_ascii(expected));
  Restart();
  EXPECT_EQ(Ok(store_->ler_pendencias()), expected);
}

// A crash in the middle of an append leaves part of a record at the end of
// the journal: it is dropped, and what is appended afterwards is read back.
TEST_P(PendingStoreTest, ARecordCutShortIsDroppedAndLaterRecordsFollowWhole) {
  ASSERT_TRUE(store_->salvar_pendencia("kept", 1).ok());
  std::string whole = JournalText();
  ASSERT_TRUE(store_->salvar_pendencia("cut", Result("authorized")).ok());
  const std::string with_record = JournalText();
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
  for (const auto& c : cuts) {
    store_.reset();
    ASSERT_TRUE(env_->WriteFileAtomic(journal_, whole + c.tail).ok());
    Restart();
    EXPECT_EQ(Ok(store_->ler_pendencias()), Json({{"kept", 1}})) << c.name;
    ASSERT_TRUE(store_->salvar_pendencia("after", 2).ok());
    Restart();
    EXPECT_EQ(Ok(store_->ler_pendencias()), Json({{"kept", 1}, {"after", 2}})) << c.name;
    EXPECT_TRUE(Ok(store_->remover_pendencia("after")));
    whole = JournalText();
  }
}

// The archive file goes with the save's record: one that a crash or power
// cut left missing or torn is written again when the store opens.
TEST_P(PendingStoreTest, AnArchiveFileNamedByTheJournalIsRewrittenWhenMissingOrTorn) {
  const std::string xml = "<nfeProc versao=\"4.00\"><NFe/></nfeProc>";
  Json r = Result("authorized");
  r["xmlBase64"] = korvana::testing::Base64Encode(xml);
  const std::string file = dir_ / (korvana::testing::kChaveNfce + ".xml");
  ArquivoXml arquivo{file, xml};
  EXPECT_TRUE(store_->salvar_pendencia("venda", r, arquivo).ok());
  std::string got;
  ASSERT_TRUE(env_->ReadFile(file, &got).ok());
  EXPECT_EQ(got, xml);
  for (const char* damage : {"missing", "torn", "empty"}) {
    store_.reset();
    if (std::string(damage) == "missing") {
      ASSERT_TRUE(env_->RemoveFile(file).ok());
    } else {
      ASSERT_TRUE(env_->WriteFileAtomic(file, std::string(damage) == "torn" ? xml.substr(0, 9) : "").ok());
    }
    Restart();
    EXPECT_EQ(Ok(store_->ler_pendencias())["venda"], r) << damage;
    ASSERT_TRUE(env_->ReadFile(file, &got).ok()) << damage;
    EXPECT_EQ(got, xml) << damage;
  }
}

// A snapshot the store did not write (an older agent's, or one edited by
// hand) is read as JSON and written back in the single-line form.
TEST_P(PendingStoreTest, ASnapshotWrittenByOthersIsReadAndWrittenBackInTheSingleLineForm) {
  Replace("{\n  \"venda-1\": {\"status\": \"rejected\",\n \"msg\": \"Rejei\u00e7\u00e3o\"}\n}\n");
  Restart();
  const Json one = {{"venda-1", {{"status", "rejected"}, {"msg", "Rejeição"}}}};
  EXPECT_EQ(Ok(store_->ler_pendencias()), one);
  ASSERT_TRUE(store_->salvar_pendencia("venda-2", 2).ok());
  Json both = one;
  both["venda-2"] = 2;
  EXPECT_EQ(SnapshotText(), dumps_ascii(both));
  Restart();
  EXPECT_EQ(Ok(store_->ler_pendencias()), both);
}

// Past the high-water mark the store logs one WARNING saying how many wait
// and that the front end must acknowledge them; below nine tenths of it one
// INFO line, and the warning is armed again. A store opened over a file
// already past the mark warns at once.
TEST_P(PendingStoreTest, WarnsOnceWhenResultsPassTheHighWaterMark) {
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
  auto count = [&log](const std::string& what) {
    int n = 0;
    const std::string text = log.str();
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  PendingStoreOptions options{std::chrono::hours(1)};
  options.high_water = 20;
  store_ = std::make_unique<PendingStore>(env_, path_, options);
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(store_->salvar_pendencia("v" + std::to_string(i), Result("authorized")).ok());
  EXPECT_EQ(count("[warning]"), 0) << log.str();
  for (int i = 19; i < 25; ++i) ASSERT_TRUE(store_->salvar_pendencia("v" + std::to_string(i), Result("authorized")).ok());
  EXPECT_EQ(count("[warning]"), 1) << log.str();
  EXPECT_EQ(count("20 resultados de emissão aguardam confirmação do front end"), 1) << log.str();
  EXPECT_EQ(count("POST /api/fiscal/pending/ack"), 1) << log.str();
  EXPECT_EQ(Ok(store_->count()), 25u);

  for (int i = 0; i < 7; ++i) ASSERT_TRUE(store_->remover_pendencia("v" + std::to_string(i)).ok());  // 18 wait
  EXPECT_EQ(count("[info]"), 0) << "still above nine tenths";
  ASSERT_TRUE(store_->remover_pendencia("v7").ok());  // 17
  EXPECT_EQ(count("[info]"), 1) << log.str();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->salvar_pendencia("w" + std::to_string(i), Result("authorized")).ok());
  EXPECT_EQ(count("[warning]"), 2) << log.str();

  store_ = std::make_unique<PendingStore>(env_, path_, options);  // a restart with 20 waiting
  EXPECT_EQ(Ok(store_->count()), 20u);
  EXPECT_EQ(count("[warning]"), 3) << log.str();
  store_.reset();  // its background thread logs too: stopped before the logger goes
  spdlog::set_default_logger(previous);
  EXPECT_EQ(pending_warning(999), "");
  EXPECT_EQ(pending_warning(6000).rfind("6.000 resultados de emissão aguardam", 0), 0u);
  EXPECT_NE(pending_warning(6000).find("a partir de 1.000"), std::string::npos);
}

KORVANA_TEST_BOTH_ENVS(PendingStoreTest);

}  // namespace
}  // namespace korvana::store
