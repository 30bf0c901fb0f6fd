// The shared body budget and a request's share of it: what fits, what does
// not (sizes at and past the capacity, sizes that would wrap around), and a
// share given back whole however it was taken.
#include "core/http/body_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace korvana::http {
namespace {

TEST(BodyBudgetTest, TakesWhatFitsAndNothingElse) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  struct Case {
    size_t held, asked;
    bool fits;
  } cases[] = {
      {0, 100, true},  {0, 101, false}, {40, 60, true},     {40, 61, false},
      {100, 0, true},  {100, 1, false}, {0, kMax, false},   {40, kMax - 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " + " + std::to_string(c.asked));
    BodyBudget budget(100);
    ASSERT_TRUE(budget.take(c.held));
    EXPECT_EQ(budget.take(c.asked), c.fits);
    EXPECT_EQ(budget.in_use(), c.fits ? c.held + c.asked : c.held);
  }
}

TEST(BodyBudgetTest, AShareGivesBackAllItTookOnce) {
  BodyBudget budget(300);
  {
    BodyShare share(&budget);
    EXPECT_TRUE(share.reserve(200));
    EXPECT_FALSE(share.reserve(200));  // refused: nothing more is held
    EXPECT_TRUE(share.reserve(50));
    EXPECT_EQ(share.reserved(), 250u);
    EXPECT_EQ(budget.in_use(), 250u);
    share.release();
    EXPECT_EQ(budget.in_use(), 0u);
    share.release();  // twice: nothing more comes back
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_TRUE(share.reserve(300));
  }
  EXPECT_EQ(budget.in_use(), 0u);  // the destructor gave it back
  BodyShare unbudgeted(nullptr);
  EXPECT_TRUE(unbudgeted.reserve(std::numeric_limits<size_t>::max()));
}

// Requests taking and giving back at once never let the total pass the
// capacity, and leave nothing taken.
TEST(BodyBudgetTest, ConcurrentSharesNeverOvershoot) {
  BodyBudget budget(1000);
  std::vector<std::thread> threads;
  std::atomic<bool> overshoot{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&budget, &overshoot, t] {
      for (int i = 0; i < 20000; ++i) {
        BodyShare share(&budget);
        if (share.reserve(100 + 37 * static_cast<size_t>(t)) && budget.in_use() > 1000)
          overshoot = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overshoot);
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace korvana::http
