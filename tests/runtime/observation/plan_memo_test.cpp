// The plan memo's bookkeeping: which plans it keeps within its budget, and that a checked read never
// takes a plan that was only parsed.

#include <gtest/gtest.h>

#include <memory>

#include "runtime/observation/plan_memo.hpp"

namespace zu::runtime {
namespace {

KeptPlan plan(std::uint64_t n) {
  return KeptPlan{std::make_shared<const core::JsonValue>(n), "digest-" + std::to_string(n)};
}

TEST(PlanMemo, KeepsTheMostRecentlyUsedPlansWithinItsBudgetAndAlwaysTheNewest) {
  PlanMemo memo(100);
  memo.keep("a", 60, plan(1), true);
  memo.keep("b", 30, plan(2), true);
  ASSERT_TRUE(memo.find("a", true));  // a is now the most recently used
  memo.keep("c", 30, plan(3), true);  // 120 bytes: b, the least recently used, goes
  EXPECT_FALSE(memo.find("b", true));
  EXPECT_TRUE(memo.find("a", true));
  auto c = memo.find("c", true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->plan->as_u64(), 3u);
  EXPECT_EQ(c->digest, "digest-3");
  memo.keep("huge", 500, plan(4), true);  // over the budget alone: kept, every other goes
  EXPECT_TRUE(memo.find("huge", true));
  EXPECT_FALSE(memo.find("a", true));
  EXPECT_FALSE(memo.find("c", true));
}

TEST(PlanMemo, ACheckedReadNeverTakesAPlanKeptOnlyAsParsed) {
  PlanMemo memo;
  memo.keep("a", 10, plan(1), false);
  EXPECT_TRUE(memo.find("a", false));
  EXPECT_FALSE(memo.find("a", true));
  memo.keep("a", 10, plan(9), true);  // the same bytes, now checked: the first parse stays
  auto found = memo.find("a", true);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->plan->as_u64(), 1u);
  memo.keep("a", 10, plan(9), false);  // keeping it again unchecked does not undo the check
  EXPECT_TRUE(memo.find("a", true));
}

TEST(PlanMemo, ScopesAreKeptPerFolderOfAKeptPlan) {
  PlanMemo memo;
  memo.keep("a", 10, plan(1), true);
  EXPECT_FALSE(memo.scope("a", 1, 2));
  memo.keep_scope("a", 1, 2, "s12");
  memo.keep_scope("other", 1, 2, "lost");  // no plan of those bytes: nothing kept
  EXPECT_EQ(memo.scope("a", 1, 2), "s12");
  EXPECT_FALSE(memo.scope("a", 1, 3));
  EXPECT_FALSE(memo.scope("other", 1, 2));
}

}  // namespace
}  // namespace zu::runtime
