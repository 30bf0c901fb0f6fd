// "GET /api/fiscal/pending" and "POST /api/fiscal/pending/ack" over the
// real HTTP layer and fiscal parts in a temporary directory.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/fiscal_routes/fiscal_routes.h"
#include "core/store/pending_store.h"
#include "core/store/pending_store_testing.h"
#include "core/store/pending_warning.h"
#include "tests/served_app.h"
#include "tests/testing.h"

namespace korvana::fiscal_routes {
namespace {

using korvana::testing::ReadFile;
using korvana::testing::TempDir;
using korvana::testing::WriteFile;
using store::kPendingHighWater;
using store::pending_testing::Ok;
using store::pending_testing::Result;

// The two routes over fiscal parts of their own in a temporary directory.
class PendingRoutesTest : public ::testing::Test {
 protected:
  // A failed open ends the set-up at the ASSERT, before the StatusOr is dereferenced.
  void SetUp() override {
    StatusOr<std::unique_ptr<FiscalParts>> opened =
        FiscalParts::open({Env::Default(), dir_.path(), {}});
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    fiscal_ = std::move(*opened);
    register_pending_routes(app_, *fiscal_);
    served_ = std::make_unique<testing::ServedApp>(app_);
    port_ = served_->port();
  }
  // The server stops first, because the route handlers hold a reference to the store that fiscal_
  // owns.
  void TearDown() override {
    served_.reset();
    fiscal_.reset();  // its store's background rewrite is over before the directory goes
  }
  store::PendingStore& pending_store() { return fiscal_->pending_store(); }
  const std::string& pending_file() { return fiscal_->pending_store().path(); }
  // The result is false when no answer came at all, so tests check it before they use the arrow on
  // it.
  httplib::Result Get() { return httplib::Client("127.0.0.1", port_).Get("/api/fiscal/pending"); }
  httplib::Result Ack(const std::string& body, const char* type = "application/json") {
    return httplib::Client("127.0.0.1", port_).Post("/api/fiscal/pending/ack", body, type);
  }
  // The snapshot's identity, "absent" when there is none.
  std::string Stamp() {
    // File number, modification time and size are compared together, so a rewrite that leaves the
    // length as it was can still show. The journal is not part of the stamp.
    FileId id;
    EXPECT_TRUE(pending_store().env()->GetFileId(pending_file(), &id).ok());
    if (!id.exists) return "absent";
    return std::to_string(id.file) + "/" + std::to_string(id.mtime_ns) + "/" +
           std::to_string(id.size);
  }

  // Declared first and so destroyed last, after the members that work on files inside it.
  TempDir dir_;
  std::unique_ptr<FiscalParts> fiscal_;
  http::App app_;
  int port_ = 0;
  std::unique_ptr<testing::ServedApp> served_;
};

TEST_F(PendingRoutesTest, ListsAndAcknowledges) {
  auto res = Get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body), Json::object());

  ASSERT_TRUE(pending_store().salvar_pendencia("venda-1", Result("authorized", "Autorizado o uso da NF-e")).ok());
  ASSERT_TRUE(pending_store().salvar_pendencia("venda-2", Result("rejected", "Rejeição: ç")).ok());
  res = Get();
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body),
            Json({{"venda-1", Result("authorized", "Autorizado o uso da NF-e")},
                  {"venda-2", Result("rejected", "Rejeição: ç")}}));

  // Acknowledging nothing stored, or nothing at all, changes nothing.
  std::string before = Stamp();
  for (const char* body :
       {R"({"documentId": "desconhecido"})", R"({})", R"({"documentId": 5})", R"([])"}) {
    // The unknown id does reach remover_pendencia, which finds nothing and returns false. The
    // other three bodies hold no string under documentId, so the handler skips the store and
    // answers ok.
    res = Ack(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << body;
    EXPECT_EQ(Json::parse(res->body), Json({{"status", "ok"}})) << body;
    EXPECT_EQ(Stamp(), before) << body;
  }
  // Refused bodies have no effect either.
  EXPECT_EQ(Ack(R"({"documentId": "venda-1"})", "text/plain")->status, 415);
  // The closing brace is absent from this body, so it fails as JSON and not for its id.
  EXPECT_EQ(Ack(R"({"documentId": "venda-1")")->status, 400);
  // The handler refuses a size greater than kMaxTransactionId, so this case needs that limit to be
  // below 129. An id of exactly the limit passes.
  EXPECT_EQ(Ack(Json({{"documentId", std::string(129, 'v')}}).dump())->status, 400);
  EXPECT_EQ(Stamp(), before);

  // Only the named entry goes; the list read afterwards must still hold venda-2 unchanged.
  res = Ack(R"({"documentId": "venda-1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body), Json({{"status", "ok"}}));
  EXPECT_EQ(Json::parse(Get()->body), Json({{"venda-2", Result("rejected", "Rejeição: ç")}}));
}

// Removing an id that is not stored counts as success for the front end, and the store must not
// create a snapshot to record it.
TEST_F(PendingRoutesTest, AcknowledgingWithoutAFileCreatesNone) {
  EXPECT_EQ(Ack(R"({"documentId": "x"})")->status, 200);
  EXPECT_FALSE(std::filesystem::exists(pending_file()));
}

TEST_F(PendingRoutesTest, AFileThatIsNotJsonIsA500AndIsLeftAsItWas) {
  const std::string garbage = "{\"venda-1\": {\"status\": \"auth";  // cut off
  // Written without the store's knowledge, so the answers below depend on the store looking at the
  // file again.
  WriteFile(pending_file(), garbage);
  auto res = Get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // A removal has to read the stored object before it can look for the id, so it fails just as the
  // listing does and writes nothing.
  res = Ack(R"({"documentId": "venda-1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(ReadFile(pending_file()), garbage);
}

// "GET /api/fiscal/status" carries the count of results waiting and, from
// the high-water mark on, the warning.
TEST_F(PendingRoutesTest, TheStatusAnswerWarnsPastTheHighWaterMark) {
  // Added to an app that SetUp has already put behind the server; the requests below reach the new
  // route on the same port.
  register_status_routes(app_, *fiscal_);
  // With no answer it returns a null Json, so the comparisons that follow fail with a message
  // instead of using an empty result.
  auto status = [this] {
    auto res = httplib::Client("127.0.0.1", port_).Get("/api/fiscal/status");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body) : Json();
  };
  // Taken from the store rather than assumed to be zero, so that the saves below end exactly on
  // the mark.
  const size_t waiting = Ok(pending_store().ler_pendencias()).size();
  Json answer = status();
  EXPECT_EQ(answer["pendingResults"],
            Json({{"count", waiting}, {"highWaterMark", kPendingHighWater}, {"warning", nullptr}}));
  EXPECT_TRUE(answer.contains("services"));  // the SEFAZ part stays

  // Ten tills save at once up to the mark.
  const size_t missing = kPendingHighWater - waiting;
  std::vector<std::thread> tills;
  // Till t saves numbers t, t + 10, t + 20 and so on. With 1000 missing, till 3 writes alto-3,
  // alto-13, up to alto-993, so no two tills share an id and the count rises by exactly the
  // missing number.
  for (size_t t = 0; t < 10; ++t)
    tills.emplace_back([this, t, missing] {
      // A fatal assertion returns only from this thread's lambda; the other tills go on and the
      // count below then falls short.
      for (size_t i = t; i < missing; i += 10)
        ASSERT_TRUE(pending_store().salvar_pendencia("alto-" + std::to_string(i), Result("authorized")).ok());
    });
  for (auto& t : tills) t.join();
  answer = status()["pendingResults"];
  EXPECT_EQ(answer["count"], kPendingHighWater);
  ASSERT_TRUE(answer["warning"].is_string()) << answer;
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message free.
  EXPECT_EQ(answer["warning"].get<std::string>().rfind("1.000 resultados de emissão aguardam "
                                                       "confirmação do front end",
                                                       0),
            0u)
      << answer;

  // One result below the mark is enough to clear the warning in the answer: with a mark of 1000, a
  // count of 999 gives null.
  ASSERT_EQ(Ack(R"({"documentId": "alto-0"})")->status, 200);
  answer = status()["pendingResults"];
  EXPECT_EQ(answer["count"], kPendingHighWater - 1);
  EXPECT_EQ(answer["warning"], nullptr);
}

}  // namespace
}  // namespace korvana::fiscal_routes
