/*
 * Exercises ActivityLog below, at and past its capacity, then from several threads at once, and
 * compares the JSON of one entry as exact text. The ring tests number their entries through cstat,
 * so a lost or misplaced entry shows up as a wrong number.
 */
#include "core/activity/activity_log.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace korvana::activity {
namespace {

// Here cstat is a sequence number, not a SEFAZ code.
ActivityEntry Entry(const std::string& company, int n) {
  ActivityEntry e;
  e.company_id = company;
  e.cstat = n;
  return e;
}

TEST(ActivityLogTest, KeepsTheLastEntriesOldestFirst) {
  struct Case {
    size_t capacity;
    int recorded;
  };
  // The rows cover an empty ring, a partly filled one, one exactly full, one just past full,
  // several turns round the ring, and a single slot.
  for (const Case& c : {Case{3, 0}, Case{3, 2}, Case{3, 3}, Case{3, 4}, Case{3, 10},
                        Case{200, 201}, Case{1, 5}}) {
    ActivityLog log(c.capacity);
    for (int i = 1; i <= c.recorded; ++i) log.record(Entry("c", i));
    const auto kept = log.entries();
    const int expected = std::min<int>(c.recorded, static_cast<int>(c.capacity));
    ASSERT_EQ(kept.size(), static_cast<size_t>(expected)) << c.capacity << "/" << c.recorded;
    EXPECT_EQ(log.size(), kept.size());
    // For capacity 3 and 10 records the kept numbers must be 8, 9 and 10: the first is 10 - 3 + 1.
    for (int i = 0; i < expected; ++i)
      EXPECT_EQ(kept[i].cstat, c.recorded - expected + 1 + i) << c.capacity << "/" << c.recorded;
  }
  EXPECT_EQ(ActivityLog().capacidade(), 200u);
}

TEST(ActivityLogTest, ManyThreadsRecordAndReadAtOnce) {
  ActivityLog log(50);
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        log.record(Entry("c" + std::to_string(t), i));
        // Each thread reads 20 times while the others write. An empty company_id in a copy would
        // betray a slot seen before its entry was complete.
        if (i % 100 == 0) {
          auto seen = log.entries();
          ASSERT_LE(seen.size(), 50u);
          for (const auto& e : seen) ASSERT_FALSE(e.company_id.empty());
        }
      }
    });
  }
  // Joining first means all 16,000 records are in before the final read, so the 50 slots must be
  // full.
  for (auto& t : threads) t.join();
  const auto kept = log.entries();
  ASSERT_EQ(kept.size(), 50u);
  // Every thread's entries stay in its own order.
  std::map<std::string, int> last;
  for (const auto& e : kept) {
    auto it = last.find(e.company_id);
    if (it != last.end()) {
      // Each thread records rising numbers, so its surviving entries must rise strictly even
      // though the threads interleave.
      EXPECT_GT(e.cstat, it->second) << e.company_id;
    }
    last[e.company_id] = e.cstat;
  }
}

TEST(ActivityLogTest, JsonCarriesEveryColumn) {
  ActivityEntry e;
  e.fim = std::chrono::system_clock::from_time_t(1797859500);  // 2026-12-21T13:25:00Z
  e.company_id = "loja-a";
  e.uf = "PR";
  e.modelo = "65";
  e.operacao = Operacao::kCartaCorrecao;
  e.chave = "41261211111111000191650010000000011123456780";
  e.desfecho = Desfecho::kRejeitado;
  e.cstat = 573;
  e.mensagem = "Duplicidade de evento";
  e.duracao = std::chrono::milliseconds(412);
  const Json j = to_json(e);
  // Comparing the whole text also fixes the order of the keys, which is the order to_json assigns
  // them, and shows that dump() leaves accented letters unescaped.
  EXPECT_EQ(j.dump(),
            R"({"time":"2026-12-21T13:25:00Z","companyId":"loja-a","state":"PR","model":"65",)"
            R"("operation":"carta de correção","accessKey":"41261211111111000191650010000000011123456780",)"
            R"("outcome":"rejeitado","cStat":573,"message":"Duplicidade de evento","durationMs":412})");
}

}  // namespace
}  // namespace korvana::activity
