// Many emissions at once for two companies: each result is in the pending
// results store before its answer arrives, each is acknowledged afterwards,
// and none is lost or stored twice.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_test_base.h"

namespace korvana::e2e {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kEmissions = 16;
#else
constexpr int kEmissions = 64;
#endif

using EmissionLoadTest = E2ETest;

TEST_F(EmissionLoadTest, ConcurrentEmissionsAreAllStoredOnceAndAcknowledged) {
  const Json pending_before = Pending();
  std::vector<Json> sales;
  for (int i = 0; i < kEmissions; ++i)
    sales.push_back(agent_->Sale(i % 2 ? agent_->loja_b() : agent_->loja_a()));

  std::vector<Json> results(kEmissions);
  std::vector<std::string> problems;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < kEmissions; ++i) {
    // Connections are opened 2 ms apart: the HTTP server's listen backlog
    // (5 in the system's cpp-httplib) resets some of 64 connects made in the
    // same instant. Every emission takes far longer than the 128 ms it takes
    // to open them all, so all of them are in progress at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    threads.emplace_back([&, i] {
      auto problem = [&](const std::string& p) {
        std::lock_guard<std::mutex> lock(mu);
        problems.push_back(sales[i]["documentId"].get<std::string>() + ": " + p);
      };
      try {
        Answer a = agent_->Post("/api/fiscal/emit", sales[i]);
        // A SEFAZ that cannot take every call at once within the 10-second
        // time-out sends some NFC-e into contingency: issued all the same.
        if (a.status != 200 ||
            (a.body["status"] != "authorized" && a.body["status"] != "contingency")) {
          problem("answer " + std::to_string(a.status) + " " + a.body.dump());
          return;
        }
        results[i] = a.body;
        // The answer has arrived: its result must already be stored.
        Json pending = agent_->Get("/api/fiscal/pending").body;
        const std::string id = sales[i]["documentId"];
        if (!pending.contains(id) || pending[id] != a.body) problem("not stored before the answer");
        Answer ack = agent_->Post("/api/fiscal/pending/ack", {{"documentId", id}});
        if (ack.status != 200) problem("ack failed");
      } catch (const std::exception& e) {
        problem(e.what());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);

  std::set<std::string> keys;
  for (const Json& r : results) {
    if (r.is_object()) keys.insert(r["accessKey"].get<std::string>());
  }
  EXPECT_EQ(keys.size(), static_cast<size_t>(kEmissions));  // no document twice
  EXPECT_EQ(Pending(), pending_before);                     // all acknowledged, none left over
  int authorized = 0;
  for (const Json& r : results) authorized += r.is_object() && r["status"] == "authorized";
  RecordProperty("authorized", authorized);
  RecordProperty("contingency", kEmissions - authorized);
  for (int i = 0; i < kEmissions; ++i) {
    if (!results[i].is_object()) continue;
    EXPECT_TRUE(Exists(agent_->ArchivePath(sales[i]["companyId"],
                                           results[i]["accessKey"].get<std::string>() + ".xml")));
  }
}

}  // namespace
}  // namespace korvana::e2e
