#include "core/store/company_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvana::store {
namespace {

TEST(CompanyRegistry, TakenRecordsOutliveTheirReplacement) {
  CompanyRegistry registry;
  ASSERT_TRUE(registry.initialise({{"companies", {{{"companyId", "A"}, {"name", "old"}}}}}).ok());
  std::shared_ptr<const CompanyRecord> taken = registry.find("A");
  ASSERT_TRUE(registry.initialise({{"companies", {{{"companyId", "A"}, {"name", "new"}}}}}).ok());
  EXPECT_EQ(taken->nome, "old");
  EXPECT_EQ(registry.find("A")->nome, "new");
}

// Lookups running beside initialisations see each request whole: a request
// registers a batch of companies that all carry the same generation number,
// and a reader that sees the batch's last company sees all the others of
// that batch or a later generation.
TEST(CompanyRegistry, LookupsSeeInitialisationsWhole) {
  CompanyRegistry registry;
  constexpr int kBatch = 20, kRounds = 200;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto last = registry.find("c" + std::to_string(kBatch - 1));
        if (!last) continue;
        int gen = std::stoi(last->crt_texto);
        ++seen;
        for (int i = 0; i < kBatch; ++i) {
          auto r = registry.find("c" + std::to_string(i));
          if (!r || std::stoi(r->crt_texto) < gen) ++torn;
        }
      }
    });
  }
  for (int gen = 1; gen <= kRounds; ++gen) {
    Json companies = Json::array();
    for (int i = 0; i < kBatch; ++i)
      companies.push_back({{"companyId", "c" + std::to_string(i)}, {"crt", gen}});
    ASSERT_TRUE(registry.initialise({{"companies", companies}}).ok());
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace korvana::store
