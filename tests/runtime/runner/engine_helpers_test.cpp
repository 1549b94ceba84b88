/*
 * Covers two small helpers. The key counter has to start a missing key at one, go on from a value
 * already there, and stay separate in a copy. The idle wait is polled by hand, so each step shows
 * whether it is still pending or has ended, and with which answer.
 */
#include <gtest/gtest.h>

#include "../async/test_support.hpp"
#include "runtime/runner/idle_wait.hpp"
#include "runtime/runner/key_counts.hpp"

namespace zu::runtime {
namespace {

TEST(KeyCounts, CountStepsPerKey) {
  KeyCounts counts;
  bump_key_count(counts, "gpu");
  EXPECT_EQ(counts.at("gpu"), 1u);
  counts["cpu"] = 3;
  bump_key_count(counts, "cpu");
  EXPECT_EQ(counts.at("cpu"), 4u);
  KeyCounts copy = counts;  // the scheduler's own copy
  bump_key_count(copy, "gpu");
  EXPECT_EQ(copy.at("gpu"), 2u);
  EXPECT_EQ(counts.at("gpu"), 1u);
}

TEST(IdleWait, EndsAtZeroOrWhenTheCountIsGone) {
  testing::HandPoll hand;
  WatchSender<std::uint64_t> zero(0);
  auto at_once = wait_until_idle(zero.subscribe());
  EXPECT_EQ(hand.poll(at_once), std::optional<bool>(true));

  WatchSender<std::uint64_t> busy(1);
  auto waiting = wait_until_idle(busy.subscribe());
  EXPECT_EQ(hand.poll(waiting), std::nullopt);
  busy.send(2);
  EXPECT_EQ(hand.poll(waiting), std::nullopt);
  busy.send(0);
  EXPECT_GE(hand.wakes(), 2);
  EXPECT_EQ(hand.poll(waiting), std::optional<bool>(true));

  // The sender is destroyed while the wait is pending at 5. The wait then ends with false, where a
  // count of zero gives true.
  auto gone = [&] {
    auto sender = std::make_unique<WatchSender<std::uint64_t>>(5);
    auto wait = wait_until_idle(sender->subscribe());
    EXPECT_EQ(hand.poll(wait), std::nullopt);
    sender.reset();
    return wait;
  }();
  EXPECT_EQ(hand.poll(gone), std::optional<bool>(false));
}

}  // namespace
}  // namespace zu::runtime
