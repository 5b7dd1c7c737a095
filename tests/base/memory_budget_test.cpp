#include "base/memory_budget.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/value.h"

namespace base {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

TEST(MemoryBudget, CountsWhatTheThreadHoldsAndWhatItFrees) {
  const MemoryBudget budget(64 * kMiB);
  auto block = std::make_unique<std::string>(10 * kMiB, 'x');
  EXPECT_GE(budget.held(), static_cast<std::int64_t>(10 * kMiB));
  block.reset();
  EXPECT_LT(budget.held(), static_cast<std::int64_t>(kMiB));
  EXPECT_FALSE(budget.exceeded());
}

TEST(MemoryBudget, RefusesTheAllocationThatWouldPassItAndStaysExceeded) {
  const MemoryBudget budget(16 * kMiB);
  std::vector<std::string> kept;
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) kept.emplace_back(kMiB, 'x');
      },
      BudgetExceeded);
  EXPECT_TRUE(budget.exceeded());
  EXPECT_LE(budget.held(), static_cast<std::int64_t>(16 * kMiB));
  // Small allocations still pass, for the error and the unwinding; large ones do not.
  EXPECT_NO_THROW((void)std::string(1000, 'y'));
  EXPECT_THROW((void)std::string(2 * kMiB, 'y'), BudgetExceeded);
  kept.clear();
  EXPECT_NO_THROW((void)std::string(2 * kMiB, 'y'));
}

TEST(MemoryBudget, NestedBudgetsCountTowardsTheOuterOne) {
  const MemoryBudget outer(8 * kMiB);
  const std::string held(6 * kMiB, 'x');
  EXPECT_EQ(held.size(), 6 * kMiB);
  {
    const MemoryBudget inner(64 * kMiB);
    EXPECT_TRUE(inner.fits(kMiB));
    EXPECT_FALSE(inner.fits(4 * kMiB));  // the outer one has no room for it
    EXPECT_THROW((void)std::string(4 * kMiB, 'y'), BudgetExceeded);
  }
  EXPECT_TRUE(outer.exceeded());
}

TEST(MemoryBudget, APauseLeavesAllocationsUncountedAndNoneIsCountedWithoutABudget) {
  EXPECT_EQ(MemoryBudget::current(), nullptr);
  const MemoryBudget budget(kMiB);
  EXPECT_EQ(MemoryBudget::current(), &budget);
  std::string outliving;
  {
    const MemoryBudget::Pause pause;
    EXPECT_EQ(MemoryBudget::current(), nullptr);
    outliving.assign(4 * kMiB, 'x');
  }
  EXPECT_LT(budget.held(), static_cast<std::int64_t>(kMiB));
  EXPECT_FALSE(budget.exceeded());
}

// A copy that the budget refuses throws, and leaves both values as they were, inside a list too.
TEST(MemoryBudget, ValuesThatCannotBeCopiedWithinItStayWhole) {
  const Value big = std::string(2 * kMiB, 'x');
  Value other = "short";
  List items;
  items.reserve(4);
  const MemoryBudget budget(kMiB);
  EXPECT_THROW((void)Value(big), BudgetExceeded);
  EXPECT_THROW(other = big, BudgetExceeded);
  EXPECT_THROW(items.push_back(big), BudgetExceeded);
  EXPECT_EQ(other, Value("short"));
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(big.as_text().size(), 2 * kMiB);
}

}  // namespace
}  // namespace base
