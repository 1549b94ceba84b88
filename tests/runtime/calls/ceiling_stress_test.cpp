// Many calls at once against a small ceiling: what is charged and held together never passes the
// ceiling, every hold is settled once, and a ledger rebuilt from the log charges the same total.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "call_rig.hpp"

namespace zu::runtime {
namespace {

namespace zt = zu::testing;
using core::Usd;
using zt::CallRig;
using zt::json;
using zt::read_event_lines;
using zt::usd;

TEST(CeilingStress, ChargedAndHeldNeverPassTheCeiling) {
  CallRig rig(false, 4);
  rig.adapter().script.otherwise(zt::answer_with(usd(0.07)));
  const Usd ceiling = usd(1.00);
  auto inv = rig.invoke(ceiling);
  std::atomic<bool> done{false};
  std::atomic<bool> crossed{false};
  std::thread watcher([&] {
    while (!done.load()) {
      BudgetTotals t = inv.ledger->totals();
      if (t.charged + t.held > ceiling) crossed = true;
    }
  });
  std::vector<TaskHandle<CallOutcome>> calls;
  std::vector<zt::Step> steps;
  for (int i = 0; i < 200; ++i) {
    steps.push_back(rig.step("s#" + std::to_string(i)));
    calls.push_back(rig.start(inv, steps.back(), json(R"({"prompt": "p)" + std::to_string(i) + R"("})")));
  }
  int answered = 0, refused = 0;
  for (auto& c : calls) {
    auto outcome = rig.finish(std::move(c));
    if (outcome) {
      ++answered;
    } else {
      EXPECT_EQ(zt::rpc_of(outcome).code, -32014);
      ++refused;
    }
  }
  done = true;
  watcher.join();
  EXPECT_FALSE(crossed.load());
  // Each answer costs $0.07 of a $0.10 hold. Alone, 14 fit; holds open at once may refuse one or two
  // more that would have fitted once settled, but never let one more through.
  EXPECT_GE(answered, 10);
  EXPECT_LE(answered, 14);
  EXPECT_EQ(answered + refused, 200);
  EXPECT_EQ(inv.ledger->charged_total(), usd(0.07) * answered);
  EXPECT_EQ(inv.ledger->open_holds(), 0u);
  zt::expect_holds_settled_once(rig.log_path());
  auto rebuilt = new_budget_ledger(true, ceiling, nullptr);
  rebuilt->restore_budget_ledger(read_event_lines(rig.log_path()), {});
  EXPECT_EQ(rebuilt->charged_total(), inv.ledger->charged_total());
}

}  // namespace
}  // namespace zu::runtime
