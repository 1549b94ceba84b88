// The rules of the waits, polled by hand so that "ready at the same poll" is exact: polling orders of
// the race, the stop wait's first poll, permits handed back by dropped waits, watch and notification
// registration, reply slots and time limits.

#include <chrono>
#include <optional>
#include <thread>

#include "runtime/async/async_mutex.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/notification.hpp"
#include "runtime/async/race.hpp"
#include "runtime/async/reply_slot.hpp"
#include "runtime/async/semaphore.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/async/task.hpp"
#include "runtime/async/watch.hpp"
#include "test_support.hpp"

namespace zu::runtime {
namespace {

using testing::HandPoll;

// The raise comes before the wait exists, so no later wake-up can end it. The first poll has to
// look at the state of the signal itself; a wait that only listened for a new raise would park
// here for good.
TEST(StopWait, BegunAfterTheRaiseIsReadyOnItsFirstPoll) {
  HandPoll hp;
  StopSignal stop;
  stop.raise();
  auto wait = wait_stopped(stop);
  EXPECT_TRUE(hp.poll(wait).has_value());
}

TEST(StopWait, ParksUntilRaisedAndWakesOnce) {
  HandPoll hp;
  StopSignal stop;
  auto wait = wait_stopped(stop);
  EXPECT_FALSE(hp.poll(wait));
  EXPECT_FALSE(hp.poll(wait));  // polled again before anything happened: still parked, once
  EXPECT_EQ(hp.wakes(), 0);
  // raise() reports whether the signal had been raised already: false for this first call, true
  // for the repeated one at the end.
  EXPECT_FALSE(stop.raise());
  // The wait was polled twice while parked, yet the raise gives one wake: the second poll must not
  // leave a second registration behind.
  EXPECT_EQ(hp.wakes(), 1);
  EXPECT_TRUE(hp.poll(wait));
  EXPECT_TRUE(stop.raise());  // raised before
}

// Copies of a StopSignal share one signal, and its waits end when the last copy goes, raised or
// not. Neither the waits nor the child may count as holders, otherwise dropping the copies could
// not end the waits.
TEST(StopWait, SignalDroppedUnraisedEndsEveryWait) {
  HandPoll hp;
  std::optional<StopSignal> stop(std::in_place);
  StopSignal child = stop->child();
  auto first = wait_stopped(*stop);
  auto second = wait_stopped(*stop);
  auto copy_holder = std::optional<StopSignal>(*stop);
  EXPECT_FALSE(hp.poll(first));
  stop.reset();
  EXPECT_FALSE(hp.poll(first)) << "a copy still holds the signal";
  copy_holder.reset();
  // Only first has been parked, so the end of the signal wakes one wait. The second one has
  // registered nothing and finds out at its own first poll.
  EXPECT_EQ(hp.wakes(), 1);
  EXPECT_TRUE(hp.poll(first));
  EXPECT_TRUE(hp.poll(second));  // never polled before, also over
  EXPECT_FALSE(child.raised()) << "a parent dropped unraised leaves its children alone";
}

// The outer optional of a poll says whether the wait is over, the inner bool why: true for a
// raised flag, false for an owner that went without raising it.
TEST(FlagWait, TellsARaiseFromAnOwnerGone) {
  HandPoll hp;
  // The flag is set and then destroyed as the lambda returns, so both endings hold before the
  // first poll. The raise must win over the missing owner.
  WatchReceiver<bool> raised_rx = [] {
    WatchFlag f;
    auto rx = f.subscribe();
    f.set();
    return rx;
  }();
  auto raised = wait_flag_raised(raised_rx);
  EXPECT_EQ(hp.poll(raised), std::optional<bool>(true));

  auto flag = std::make_optional<WatchFlag>();
  auto gone = wait_flag_raised(flag->subscribe());
  EXPECT_FALSE(hp.poll(gone));
  flag.reset();
  EXPECT_EQ(hp.poll(gone), std::optional<bool>(false));
}

// A receiver remembers which change it has seen. Completing changed() moves that mark forward, so
// sets made between two waits fold into one, and only the newest value can be read.
TEST(WatchValue, ChangedSeesEachSetOnceAndThenTheOwnerGone) {
  HandPoll hp;
  auto tx = std::make_optional<WatchSender<int>>(1);
  auto rx = tx->subscribe();
  {
    auto c = rx.changed();
    EXPECT_FALSE(hp.poll(c));
    tx->send(2);
    EXPECT_EQ(hp.poll(c), std::optional<bool>(true));
  }
  EXPECT_EQ(rx.borrow(), 2);
  // Nothing was sent since changed() completed, so the wait itself marked the value as seen;
  // reading it through borrow() is not what clears the change.
  EXPECT_FALSE(rx.has_changed());
  tx->send(2);  // an equal value is still a change
  tx->send(3);
  {
    auto c = rx.changed();
    EXPECT_EQ(hp.poll(c), std::optional<bool>(true));  // two sets, seen as one change
  }
  tx.reset();
  auto c = rx.changed();
  // No unseen change is left after the previous wait, so this one reports the missing owner at
  // once instead of parking.
  EXPECT_EQ(hp.poll(c), std::optional<bool>(false));
  EXPECT_EQ(rx.borrow(), 3);  // the last value stays readable
}

// Traced: the first poll checks 0 and parks, 1 wakes the wait but fails v >= 2 and parks it again,
// and 2 ends it with true.
TEST(WatchValue, UntilChecksAtOnceThenAfterEachChange) {
  HandPoll hp;
  WatchSender<int> tx(0);
  auto wait = watch_until(tx.subscribe(), [](int v) { return v >= 2; });
  EXPECT_FALSE(hp.poll(wait));
  tx.send(1);
  // The wake comes although 1 does not satisfy the condition. A send wakes the waiter, and the
  // condition is judged when the wait is polled.
  EXPECT_EQ(hp.wakes(), 1);
  EXPECT_FALSE(hp.poll(wait));
  tx.send(2);
  EXPECT_EQ(hp.poll(wait), std::optional<bool>(true));
}

// Both branches are ready at the first poll in each block, and only their order differs, so the
// index of the winner shows the order alone. The single permit shows whether the acquire branch
// was touched.
TEST(Race, FixedOrderGivesATieToTheEarlierBranch) {
  HandPoll hp;
  StopSignal stop;
  stop.raise();
  Semaphore permits(1);
  {
    auto r = race(RaceOrder::Fixed, wait_stopped(stop), permits.acquire());
    auto won = hp.poll(r);
    ASSERT_TRUE(won);
    EXPECT_EQ(won->index(), 0u);
    EXPECT_EQ(permits.available(), 1u) << "the permit branch is never polled once the stop won";
  }
  {
    auto r = race(RaceOrder::Fixed, permits.acquire(), wait_stopped(stop));
    auto won = hp.poll(r);
    ASSERT_TRUE(won);
    ASSERT_EQ(won->index(), 0u);
    EXPECT_TRUE(std::get<0>(*won)->held());
    // The permit now lives in the result of the race. It returns to the semaphore when won goes
    // out of scope at the end of this block, which the last check relies on.
    EXPECT_EQ(permits.available(), 0u);
  }
  EXPECT_EQ(permits.available(), 1u);
}

// With an even choice each branch would win about 200 of the 400 rounds, with a standard deviation
// of 10. The bound of 100 is therefore far enough away that chance does not fail the test, while a
// fixed order gives 400 to 0.
TEST(Race, RandomOrderLetsEitherReadyBranchWin) {
  HandPoll hp;
  StopSignal stop;
  stop.raise();
  Semaphore permits(1);
  int wins[2] = {0, 0};
  for (int i = 0; i < 400; ++i) {
    auto r = race(RaceOrder::Random, wait_stopped(stop), permits.acquire());
    auto won = hp.poll(r);
    ASSERT_TRUE(won);
    // The result is dropped at the end of each round and returns the permit if the acquire branch
    // won. Without that, the branch would be ready only until its first win.
    ++wins[won->index()];
  }
  EXPECT_GT(wins[0], 100);
  EXPECT_GT(wins[1], 100);
  EXPECT_EQ(permits.available(), 1u);
}

TEST(Race, ThreeBranchesTieOnTheFirstListed) {
  HandPoll hp;
  StopSignal stop;
  stop.raise();
  auto [tx, rx] = reply_slot<int>();
  // The reply is in the slot before the race begins, the stop is raised and a zero sleep is over
  // at once, so three branches are ready at the same poll.
  tx.send(7);
  // The host reply comes first: a reply that arrives with the stop is delivered.
  auto r = race(RaceOrder::Fixed, std::move(rx), wait_stopped(stop), sleep_for(std::chrono::seconds(0)));
  auto won = hp.poll(r);
  ASSERT_TRUE(won);
  ASSERT_EQ(won->index(), 0u);
  EXPECT_EQ(std::get<0>(*won), std::optional<int>(7));
}

// The permit is taken and the stop not raised, so neither branch can finish at the first poll and
// the race has to park on both.
TEST(Race, ParksUntilABranchWakesItThenDropsTheLoser) {
  HandPoll hp;
  StopSignal stop;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  auto r = race(RaceOrder::Fixed, wait_stopped(stop), sem.acquire());
  EXPECT_FALSE(hp.poll(r));
  EXPECT_EQ(hp.wakes(), 0);
  stop.raise();
  EXPECT_EQ(hp.wakes(), 1);
  auto won = hp.poll(r);
  ASSERT_TRUE(won);
  EXPECT_EQ(won->index(), 0u);
  // The finished race object r is still alive here. If it still kept its losing wait in the queue,
  // this permit would be granted to that wait and the count would stay at 0.
  held.reset();
  EXPECT_EQ(sem.available(), 1u) << "the losing permit wait left the queue when the race completed";
}

TEST(Race, PermitGrantedToTheLosingBranchIsHandedBack) {
  HandPoll hp;
  StopSignal stop;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  auto r = race(RaceOrder::Fixed, wait_stopped(stop), sem.acquire());
  auto next = sem.acquire();
  EXPECT_FALSE(hp.poll(r));
  // The race was polled first, so its permit branch stands ahead of next in the queue. The rest of
  // the test depends on this order.
  EXPECT_FALSE(hp.poll(next));
  // Both happen before the race is polled again: the permit is granted to the race's branch, and
  // the stop, polled first, wins.
  held.reset();
  stop.raise();
  // The stop wins this poll, and completing the race drops the permit branch with its granted but
  // untaken permit. That drop must pass the permit on, or next would wait for a permit nobody
  // holds.
  auto won = hp.poll(r);
  ASSERT_TRUE(won);
  EXPECT_EQ(won->index(), 0u);
  auto p = hp.poll(next);
  ASSERT_TRUE(p && *p) << "the permit granted at that moment went on to the next waiter";
}

// A permit released while waits are queued is reserved for the first of them and never shows as
// free. The outer optional of a poll says that the wait is over, the inner value whether it got a
// permit.
TEST(Semaphore, FirstComeFirstServedAndNoPermitPastTheQueue) {
  HandPoll hp;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  auto a = sem.acquire();
  auto b = sem.acquire();
  EXPECT_FALSE(hp.poll(a));
  EXPECT_FALSE(hp.poll(b));
  held.reset();  // goes to a, the first in line
  EXPECT_EQ(hp.wakes(), 1);
  EXPECT_FALSE(sem.try_acquire()) << "a granted permit is a's, not free";
  // Polling b early gains it nothing: the permit is already reserved for a.
  EXPECT_FALSE(hp.poll(b));
  auto pa = hp.poll(a);
  ASSERT_TRUE(pa && *pa);
  pa.reset();  // a lets go: b is next
  auto pb = hp.poll(b);
  ASSERT_TRUE(pb && *pb);
  pb.reset();
  EXPECT_EQ(sem.available(), 1u);
}

// A wait can be dropped in the gap between the grant and the poll that takes the permit. The
// permit must then move to the next waiter, or to the count if there is none; otherwise it would
// be lost.
TEST(Semaphore, DroppedWaitHandsItsGrantedPermitOnOrBack) {
  HandPoll hp;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  auto a = std::make_optional(sem.acquire());
  auto b = std::make_optional(sem.acquire());
  EXPECT_FALSE(hp.poll(*a));
  EXPECT_FALSE(hp.poll(*b));
  held.reset();  // granted to a
  a.reset();     // dropped before it took it: on to b
  auto pb = hp.poll(*b);
  ASSERT_TRUE(pb && *pb);
  // Granted to nobody waiting: dropping b's taken permit and a queued-then-granted wait with nobody
  // behind it both return the permit to the count.
  auto c = std::make_optional(sem.acquire());
  EXPECT_FALSE(hp.poll(*c));
  pb.reset();  // granted to c
  c.reset();
  EXPECT_EQ(sem.available(), 1u);
}

// Closing ends a parked wait with an empty result rather than leaving it parked. Later attempts
// also complete at once without a permit.
TEST(Semaphore, CloseFailsWaitingAndLaterAcquisitions) {
  HandPoll hp;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  auto waiting = sem.acquire();
  EXPECT_FALSE(hp.poll(waiting));
  sem.close();
  EXPECT_EQ(hp.wakes(), 1);
  auto r = hp.poll(waiting);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  held.reset();
  // The permit has just been returned, so this fails because the semaphore is closed, not because
  // it is empty.
  EXPECT_FALSE(sem.try_acquire());
  auto later = sem.acquire();
  auto r2 = hp.poll(later);
  ASSERT_TRUE(r2);
  EXPECT_FALSE(*r2);
}

// The lock follows the same handover rules as a semaphore with one permit: a release goes to the
// first waiter, and a waiter dropped before taking its grant passes it on.
TEST(AsyncMutex, LockPassesOnInOrderAndADroppedGrantPassesItOn) {
  HandPoll hp;
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first && first->held());
  EXPECT_FALSE(mutex.try_lock());
  auto a = std::make_optional(mutex.lock());
  auto b = mutex.lock();
  EXPECT_FALSE(hp.poll(*a));
  EXPECT_FALSE(hp.poll(b));
  first.reset();  // handed to a
  a.reset();      // a gave up at that moment: b holds it
  auto lb = hp.poll(b);
  ASSERT_TRUE(lb && lb->held());
  // The lock went from first through a to b without becoming free, so an outsider still cannot
  // take it.
  EXPECT_FALSE(mutex.try_lock());
  lb.reset();
  EXPECT_TRUE(mutex.try_lock());
}

// What counts is the moment notified() is called, not the first poll. A caller can therefore make
// the wait, check its condition and then await, without losing a notification that falls in
// between.
TEST(Notification, AWaitMadeBeforeTheNotificationIsNotMissed) {
  HandPoll hp;
  Notification n;
  auto before = n.notified();  // made, never polled
  n.notify_all();
  auto after = n.notified();
  EXPECT_TRUE(hp.poll(before));
  EXPECT_FALSE(hp.poll(after)) << "a wait made after the notification waits for the next";
  n.notify_all();
  EXPECT_EQ(hp.wakes(), 1);
  EXPECT_TRUE(hp.poll(after));
}

// Polling the receiver gives two layers: the outer one says the wait is over, the inner one holds
// the reply, or nothing if the sender went away. send() returns whether the reply was accepted.
TEST(ReplySlot, DeliversOnceAndTellsEachSideTheOtherWentAway) {
  HandPoll hp;
  {
    auto [tx, rx] = reply_slot<std::string>();
    EXPECT_FALSE(hp.poll(rx));
    EXPECT_TRUE(tx.send("answer"));
    EXPECT_EQ(hp.wakes(), 1);
    EXPECT_EQ(hp.poll(rx), std::optional<std::optional<std::string>>("answer"));
    // The receiver is still alive, so this send is refused because the slot has already been used.
    EXPECT_FALSE(tx.send("again"));
  }
  {
    auto [tx, rx] = reply_slot<int>();
    // Moving one end into an optional lets the test destroy it at a chosen moment; the other end
    // has to notice.
    auto pending = std::make_optional(std::move(tx));
    EXPECT_FALSE(hp.poll(rx));
    pending.reset();
    auto r = hp.poll(rx);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "a sender gone without a reply gives nothing";
  }
  {
    auto [tx, rx] = reply_slot<int>();
    auto waiting = std::make_optional(std::move(rx));
    waiting.reset();
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(TimeLimit, NoneNeverCompletesAndHugeOnesDoNotOverflow) {
  HandPoll hp;
  auto none = wait_time_limit(std::nullopt);
  EXPECT_FALSE(hp.poll(none));
  // This many hours does not fit in a 64-bit count of nanoseconds. A deadline that wrapped around
  // could land in the past and make the wait ready at once, so it has to be capped instead.
  auto huge = wait_time_limit(std::optional(std::chrono::hours::max()));
  EXPECT_FALSE(hp.poll(huge));
  auto long_one = wait_time_limit(std::optional(std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 2)));
  EXPECT_FALSE(hp.poll(long_one));
  auto zero = wait_time_limit(std::optional(std::chrono::seconds(0)));
  EXPECT_TRUE(hp.poll(zero));
  auto negative = sleep_for(std::chrono::milliseconds(-5));
  // A duration below zero counts as already over, like zero.
  EXPECT_TRUE(hp.poll(negative));
}

TEST(TimeLimit, CountsFromTheFirstPoll) {
  HandPoll hp;
  auto limit = wait_time_limit(std::optional(std::chrono::milliseconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // before the first poll: not counted
  // A limit of 30 ms counted from its creation would be over after the 60 ms sleep. Still being
  // parked here shows that the clock starts with this poll.
  EXPECT_FALSE(hp.poll(limit));
  hp.io.run_for(std::chrono::seconds(5));  // the timer fires and wakes
  EXPECT_EQ(hp.wakes(), 1);
  EXPECT_TRUE(hp.poll(limit));
}

}  // namespace
}  // namespace zu::runtime
