// The run's calls in flight (leaders, followers, remembered failures, leaders that go away), the
// open-call counter, and route pacing with its places, start slots and stops, on a clock moved by hand;
// and the clocks themselves as adapters sleep on them: sleeps end when time has moved far enough, and
// only then.

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../async/test_support.hpp"
#include "calls/manual_clock.hpp"
#include "calls/scripted_adapters.hpp"
#include "runtime/async/race.hpp"
#include "runtime/async/task.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/calls/flight_table.hpp"
#include "runtime/calls/open_calls.hpp"
#include "runtime/calls/pacing.hpp"

namespace zu::runtime {
namespace {

namespace zt = zu::testing;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::eventually;
using testing::HandPoll;
using testing::run_on;
using testing::start_runtime;

// The message is only the code's own name, since the tests here compare failures by code and not
// by text.
CallOutcome coded(ErrorCode code) {
  return std::unexpected(CallFailure::coded(rpc_error_new(code, std::string(error_code_name(code)))));
}

TEST(FlightTable, TheFirstLeadsAndTheOthersFollowItsOutcome) {
  auto table = new_flight_table();
  FlightJoin first = table->join_flight("k", "a");
  ASSERT_TRUE(std::holds_alternative<FlightLeader>(first));
  FlightJoin second = table->join_flight("k", "b");
  ASSERT_TRUE(std::holds_alternative<FlightFollower>(second));
  // Polling by hand needs no runtime: each step of the wait is taken on this thread, so its state
  // before and after the publish can be checked exactly.
  HandPoll hand;
  auto wait = std::get<FlightFollower>(second).wait();
  // This poll must come before the publish: it leaves the wait pending with a waker in place, and
  // that waker is what the wake count below observes.
  EXPECT_FALSE(hand.poll(wait));
  std::get<FlightLeader>(std::move(first)).publish(CapabilityCallResult{core::Usd{5}, "k", {}, core::JsonValue(1), false});
  EXPECT_GE(hand.wakes(), 1);
  EXPECT_EQ(hand.poll(wait), std::optional<bool>(true));
  auto outcome = std::get<FlightFollower>(second).outcome();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->data, core::JsonValue(1));
  EXPECT_FALSE(table->has_entry("k")) << "a success leaves nothing behind";
  // With the entry gone, a later request for the same key leads a new flight instead of being
  // handed the old answer.
  EXPECT_TRUE(std::holds_alternative<FlightLeader>(table->join_flight("k", "c")));
}

// Each row publishes one outcome as instance "a", then asks what a join by "b" and a join by "a"
// find. Only the ceiling row differs between the two: that failure is remembered for the instance
// that met it, while another instance may try for itself.
TEST(FlightTable, WhatIsRememberedAndForWhom) {
  struct Case {
    const char* name;
    CallOutcome outcome;
    bool kept_for_other;
    bool kept_for_same;
  };
  const Case cases[] = {
      {"refused", coded(ErrorCode::capability_refused), true, true},
      {"failed", coded(ErrorCode::call_failed), true, true},
      {"unsettled", coded(ErrorCode::job_unsettled), true, true},
      {"ceiling", coded(ErrorCode::ceiling_exceeded), false, true},
      {"not live", coded(ErrorCode::not_live), false, false},
      {"no route", coded(ErrorCode::no_route), false, false},
      {"stopped", std::unexpected(CallFailure::stopped()), false, false},
      {"internal", std::unexpected(CallFailure::internal("disk")), false, false},
      {"answered", CapabilityCallResult{}, false, false},
  };
  for (const auto& c : cases) {
    auto table = new_flight_table();
    std::get<FlightLeader>(table->join_flight("k", "a")).publish(c.outcome);
    FlightJoin other = table->join_flight("k", "b");
    EXPECT_EQ(std::holds_alternative<RememberedFailure>(other), c.kept_for_other) << c.name;
    // The guard also keeps error() away from the "answered" row, whose outcome holds a value and
    // no error.
    if (c.kept_for_other) {
      EXPECT_EQ(std::get<RememberedFailure>(other).failure.code(), c.outcome.error().code());
    }
    // The second question needs a table of its own: where nothing was remembered for "b", its join
    // above has already started a new flight under the key, and "a" would meet that instead of the
    // published outcome.
    auto fresh = new_flight_table();
    std::get<FlightLeader>(fresh->join_flight("k", "a")).publish(c.outcome);
    EXPECT_EQ(std::holds_alternative<RememberedFailure>(fresh->join_flight("k", "a")), c.kept_for_same) << c.name;
  }
  // A request of another instance replaces a remembered ceiling failure with a flight of its own.
  auto table = new_flight_table();
  std::get<FlightLeader>(table->join_flight("k", "a")).publish(coded(ErrorCode::ceiling_exceeded));
  // The leader has to stay alive in a variable. Dropped unpublished, it would clear the entry, and
  // the join by "a" below would lead instead of follow.
  FlightJoin b = table->join_flight("k", "b");
  ASSERT_TRUE(std::holds_alternative<FlightLeader>(b));
  EXPECT_TRUE(std::holds_alternative<FlightFollower>(table->join_flight("k", "a"))) << "b's flight is in the air";
}

TEST(FlightTable, ALeaderThatGoesAwayLetsAFollowerLead) {
  auto table = new_flight_table();
  // The optional lets the test destroy the leader at a chosen moment, after the follower has begun
  // to wait.
  std::optional<FlightJoin> leader = table->join_flight("k", "a");
  FlightJoin follower = table->join_flight("k", "b");
  HandPoll hand;
  auto wait = std::get<FlightFollower>(follower).wait();
  EXPECT_FALSE(hand.poll(wait));
  leader.reset();  // dropped without publishing
  EXPECT_EQ(hand.poll(wait), std::optional<bool>(false)) << "the follower sees the channel closed";
  EXPECT_FALSE(table->has_entry("k"));
  // The follower is not promoted in place: it joins again under the same key, finds no entry and
  // so becomes the leader.
  EXPECT_TRUE(std::holds_alternative<FlightLeader>(table->join_flight("k", "b")));
}

TEST(OpenCalls, CountsWakeWaitersAndStayAtZero) {
  auto counter = std::make_shared<OpenCallCounter>();
  HandPoll hand;
  // Subscribing before the drop matters, because a receiver reports only changes made after it was
  // created.
  auto rx = counter->subscribe();
  auto changed = rx.changed();
  EXPECT_FALSE(hand.poll(changed));
  // The count is unsigned, so a plain decrement here would wrap to a huge number and the run would
  // look busy for ever.
  counter->drop();
  EXPECT_EQ(counter->count(), 0u) << "counting down at zero stays at zero";
  EXPECT_EQ(hand.poll(changed), std::optional<bool>(true)) << "and still wakes";
  {
    // Each guard counts one open call for as long as it lives, so the end of this block brings the
    // count from 2 back to 0.
    OpenCallGuard a(counter);
    OpenCallGuard b(counter);
    EXPECT_EQ(counter->count(), 2u);
    auto idle = wait_until_idle(counter->subscribe());
    EXPECT_FALSE(hand.poll(idle));
  }
  auto idle = wait_until_idle(counter->subscribe());
  EXPECT_EQ(hand.poll(idle), std::optional<bool>(true));
}

// The run's end waits on this: at once when nothing is open, false when the counter goes first.
TEST(IdleWait, EndsAtZeroOrWhenTheCountIsGone) {
  HandPoll hand;
  WatchSender<std::uint64_t> zero(0);
  auto at_once = wait_until_idle(zero.subscribe());
  EXPECT_EQ(hand.poll(at_once), std::optional<bool>(true));

  WatchSender<std::uint64_t> busy(1);
  auto waiting = wait_until_idle(busy.subscribe());
  EXPECT_EQ(hand.poll(waiting), std::nullopt);
  // Going from 1 to 2 wakes the wait, but it must look at the value and go on waiting; only the 0
  // sent next ends it. Those two sends account for the two wakes expected below.
  busy.send(2);
  EXPECT_EQ(hand.poll(waiting), std::nullopt);
  busy.send(0);
  EXPECT_GE(hand.wakes(), 2);
  EXPECT_EQ(hand.poll(waiting), std::optional<bool>(true));

  // The wait is polled once while the sender lives, so it is already pending on a count of 5 when
  // the sender goes. The count never reached 0, and the false answer tells that apart from a real
  // idle.
  auto gone = [&] {
    auto sender = std::make_unique<WatchSender<std::uint64_t>>(5);
    auto wait = wait_until_idle(sender->subscribe());
    EXPECT_EQ(hand.poll(wait), std::nullopt);
    sender.reset();
    return wait;
  }();
  EXPECT_EQ(hand.poll(gone), std::optional<bool>(false));
}

TEST(OpenCalls, APlainThreadWaitsForTheNextChangeOnly) {
  auto rt = start_runtime(1);
  auto counter = std::make_shared<OpenCallCounter>();
  counter->bump();  // before the wait: not seen
  std::atomic<bool> woke{false};
  std::thread driver([&] {
    wait_open_calls_changed(counter, rt->executor());
    woke = true;
  });
  // A wake that must not come has no event to wait on: a short real wait gives a wrong one its chance.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(woke.load()) << "a change before the wait is not seen";
  // The thread may not have begun waiting yet on a loaded machine; a change after it has wakes it.
  for (int i = 0; i < 3000 && !woke.load(); ++i) {
    // The first drop takes the count from 1 to 0; later ones leave it at 0 but still wake, so
    // every pass gives the thread another chance. With 3000 passes of at least 10 ms, a slow
    // machine has 30 seconds or more.
    counter->drop();
    std::this_thread::sleep_for(milliseconds(10));
  }
  driver.join();
  EXPECT_TRUE(woke.load());
  // The counter going away ends the wait too.
  std::thread orphan([&, rx = counter->subscribe()]() mutable { (void)block_on(rt->executor(), rx.changed()); });
  counter.reset();
  orphan.join();
  rt->shutdown();
}

// Paces calls on real worker threads against a clock that moves only when a test advances it. The
// table is built from the clock, so the clock must stay declared before it. The destructor shuts
// the runtime down while the clock and the table still exist.
struct PaceRig {
  std::shared_ptr<zt::ManualClock> clock = std::make_shared<zt::ManualClock>();
  std::shared_ptr<PacingTable> table = new_pacing_table(clock);
  std::unique_ptr<Runtime> rt = start_runtime(2);
  StopSignal stop;
  ~PaceRig() { rt->shutdown(); }

  // Paces one call on its own task; the task holds its place until `release` is opened.
  struct Paced {
    // The progress fields are shared pointers because the task keeps its own copies: the test can
    // move this struct about while the task goes on writing to the same values.
    std::optional<TaskHandle<bool>> handle;
    std::shared_ptr<std::atomic<int>> waited = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> going = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<long long>> started_at = std::make_shared<std::atomic<long long>>(-1);
    std::shared_ptr<zt::Latch> release = std::make_shared<zt::Latch>();
  };
  Paced pace(std::string key, std::optional<std::uint32_t> concurrency, std::optional<std::uint32_t> rpm) {
    Paced p;
    // Copying the members into locals makes the task's lambda capture the values themselves;
    // naming the members inside it would capture the rig's this pointer instead.
    auto table_ = table;
    auto clock_ = clock;
    auto stop_ = stop;
    p.handle = spawn_task(rt->executor(), [=, waited = p.waited, going = p.going, at = p.started_at,
                                           release = p.release]() -> boost::asio::awaitable<bool> {
      PacingRequest request{key, concurrency, rpm, stop_, [waited] { ++*waited; }};
      auto pacing = table_->pace_call(std::move(request));
      PacingAnswer answer = co_await std::move(pacing);
      // A stopped call returns here, so going stays false and started_at keeps its -1.
      if (answer.stopped) co_return false;
      *at = clock_->now().count();
      *going = true;
      // The pacing answer stays in scope across this wait, so the call keeps its place until the
      // test opens the latch.
      auto hold = release->wait();
      co_await std::move(hold);
      co_return true;
    });
    return p;
  }
  // This moves the handle out, so it can be called once for a Paced. It blocks until the task
  // ends: a call that has started needs its latch opened first, as a stop no longer reaches it.
  bool result(Paced& p) { return *block_on(rt->executor(), std::move(*p.handle)); }
};

TEST(Pacing, ConcurrencyGivesPlacesInOrderAndReportsTheWaiterOnce) {
  PaceRig rig;
  auto a = rig.pace("r@p", 2, {});
  auto b = rig.pace("r@p", 2, {});
  // Both places must be taken before the third call is made; otherwise it could win one and nobody
  // would be left waiting.
  ASSERT_TRUE(eventually([&] { return *a.going && *b.going; }));
  auto c = rig.pace("r@p", 2, {});
  ASSERT_TRUE(eventually([&] { return *c.waited == 1; }));
  EXPECT_FALSE(c.going->load());
  EXPECT_EQ(*a.waited + *b.waited, 0);
  a.release->open();
  EXPECT_TRUE(rig.result(a));
  // b still holds its place here, so c can only have got the one a gave back.
  ASSERT_TRUE(eventually([&] { return c.going->load(); }));
  EXPECT_EQ(*c.waited, 1);
  b.release->open();
  c.release->open();
  EXPECT_TRUE(rig.result(b) && rig.result(c));
}

TEST(Pacing, AKeyKeepsTheSemaphoreItWasMadeWithAndZeroMeansOne) {
  PaceRig rig;
  EXPECT_EQ(rig.table->semaphore_for_key("z@p", 0)->available(), 1u);
  // The first use of the key fixed its size at 1, so the 5 given now changes nothing.
  EXPECT_EQ(rig.table->semaphore_for_key("z@p", 5)->available(), 1u);
  EXPECT_EQ(rig.table->semaphore_for_key("y@p", 3), rig.table->semaphore_for_key("y@p", 1));
  // Two keys are paced apart.
  auto a = rig.pace("one@p", 1, {});
  auto b = rig.pace("two@p", 1, {});
  ASSERT_TRUE(eventually([&] { return *a.going && *b.going; }));
  a.release->open();
  b.release->open();
  EXPECT_TRUE(rig.result(a) && rig.result(b));
}

TEST(Pacing, StartSlotsAreOneIntervalApart) {
  PaceRig rig;
  rig.clock->advance(seconds(100));
  auto a = rig.pace("r@p", {}, 60);
  ASSERT_TRUE(eventually([&] { return a.going->load(); }));
  auto b = rig.pace("r@p", {}, 60);
  auto c = rig.pace("r@p", {}, 60);
  // Both calls must have reserved their slots before time moves. One that reserved after the
  // advance would be counted from the later time and miss the expected 101 or 102 seconds.
  ASSERT_TRUE(rig.clock->wait_for_sleepers(2));
  EXPECT_EQ(*a.waited, 0);
  EXPECT_EQ(*b.waited, 1);
  EXPECT_EQ(*c.waited, 1);
  rig.clock->advance(seconds(1));
  // The two calls run on separate tasks, so either may have taken the earlier slot. The start
  // times are sorted below for the same reason.
  ASSERT_TRUE(eventually([&] { return b.going->load() || c.going->load(); }));
  rig.clock->advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return b.going->load() && c.going->load(); }));
  std::vector<long long> starts{*a.started_at, *b.started_at, *c.started_at};
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<long long>{seconds(100) / nanoseconds(1), seconds(101) / nanoseconds(1),
                                            seconds(102) / nanoseconds(1)}));
  for (auto* p : {&a, &b, &c}) p->release->open();
  EXPECT_TRUE(rig.result(a) && rig.result(b) && rig.result(c));
  // The interval is 60 s divided by the rate, truncated; no rate, or 0, reserves nothing.
  EXPECT_EQ(rig.table->reserve_start_slot("seven@p", 7), rig.clock->now());
  // For 7 a minute, 60,000,000,000 ns / 7 is 8,571,428,571.4, cut to 8,571,428,571. The first
  // reservation of a new key is due now, the second one interval later.
  EXPECT_EQ(rig.table->reserve_start_slot("seven@p", 7), rig.clock->now() + nanoseconds(8'571'428'571));
  auto free = rig.pace("free@p", {}, 0);
  ASSERT_TRUE(eventually([&] { return free.going->load(); }));
  free.release->open();
  EXPECT_TRUE(rig.result(free));
  EXPECT_EQ(*free.waited, 0);
}

TEST(Pacing, AStoppedWaitReservesNoSlotOrKeepsTheOneItTook) {
  PaceRig rig;
  // Waiting for a place, then stopped: no slot is reserved.
  auto holder = rig.pace("r@p", 1, 60);
  ASSERT_TRUE(eventually([&] { return holder.going->load(); }));
  auto waiter = rig.pace("r@p", 1, 60);
  ASSERT_TRUE(eventually([&] { return *waiter.waited == 1; }));
  rig.stop.raise();
  EXPECT_FALSE(rig.result(waiter));
  holder.release->open();
  EXPECT_TRUE(rig.result(holder));
  // The clock has not moved: the holder's slot was at 0 s, so the next is at 1 s. Had the stopped
  // waiter reserved one too, this would be 2 s.
  EXPECT_EQ(rig.table->reserve_start_slot("r@p", 60), rig.clock->now() + seconds(1))
      << "only the holder's slot was taken";

  // Stopped during its slot wait: the place goes back and the next start stays moved on.
  PaceRig second;
  auto first = second.pace("s@p", 1, 60);
  ASSERT_TRUE(eventually([&] { return first.going->load(); }));
  // The first call must finish and free the only place, so that the next one gets past the place
  // and is stopped while sleeping until its slot.
  first.release->open();
  EXPECT_TRUE(second.result(first));
  auto slotted = second.pace("s@p", 1, 60);
  ASSERT_TRUE(second.clock->wait_for_sleepers(1));
  second.stop.raise();
  EXPECT_FALSE(second.result(slotted));
  EXPECT_EQ(second.table->semaphore_for_key("s@p", 1)->available(), 1u) << "its place went back";
  // The first call took the slot at 0 s and the stopped one the slot at 1 s, which is not handed
  // back, so the next is at 2 s.
  EXPECT_EQ(second.table->reserve_start_slot("s@p", 60), second.clock->now() + seconds(2));
}

TEST(Pacing, AStopAlreadyRaisedAnswersAtOnce) {
  PaceRig rig;
  rig.stop.raise();
  auto p = rig.pace("r@p", 1, 60);
  EXPECT_FALSE(rig.result(p));
  EXPECT_EQ(*p.waited, 0);
  // A slot due now shows that the stopped call reserved none; otherwise this one would be a second
  // later.
  EXPECT_EQ(rig.table->reserve_start_slot("r@p", 60), rig.clock->now());
}

TEST(SteadyCallClock, SleepWaitsOnTheRuntimesTimer) {
  SteadyCallClock clock;
  boost::asio::io_context io;
  nanoseconds before{}, after{};
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    before = clock.now();
    co_await sleep_on(clock, milliseconds(30));
    after = clock.now();
  }, boost::asio::detached);
  io.run();
  // Only the lower bound is checked, since this is real time and a loaded machine may resume the
  // coroutine much later.
  EXPECT_GE(after - before, milliseconds(30));
}

TEST(ManualClock, SleepsEndOnlyWhenAdvancedPastTheirDeadline) {
  zt::ManualClock clock;
  boost::asio::io_context io;
  std::vector<int> woke;
  for (int i : {1, 2}) {
    boost::asio::co_spawn(io, [&, i]() -> boost::asio::awaitable<void> {
      co_await sleep_on(clock, seconds(10 * i));
      woke.push_back(i);
    }, boost::asio::detached);
  }
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await sleep_on(clock, nanoseconds(0));
    woke.push_back(0);
  }, boost::asio::detached);
  io.poll();
  EXPECT_EQ(woke, std::vector<int>{0});
  EXPECT_EQ(clock.sleepers(), 2u);
  // At 9 s neither the 10 s nor the 20 s deadline is reached; the next second lands exactly on the
  // first, which is enough to end it.
  clock.advance(seconds(9));
  io.poll();
  EXPECT_EQ(woke, std::vector<int>{0});
  clock.advance(seconds(1));
  io.poll();
  EXPECT_EQ(woke, (std::vector<int>{0, 1}));
  clock.advance(seconds(15));
  io.run();
  EXPECT_EQ(woke, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(clock.now(), seconds(25));
  // Delays are listed in the order they were asked for, and the zero one is included although it
  // never counted as a sleeper.
  EXPECT_EQ(clock.asked_delays(), (std::vector<nanoseconds>{seconds(10), seconds(20), nanoseconds(0)}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

// The race that awaits a sleep drops it: the sleep ends at once, without an error, and says so.
TEST(ManualClock, ACancelledSleepEndsAtOnceAndSaysSo) {
  zt::ManualClock clock;
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::optional<bool> slept;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    slept = co_await sleep_unless_cancelled(clock, seconds(10));
  }, boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  // This brings the coroutine into its sleep first, so the cancellation lands on the sleep itself.
  io.poll();
  ASSERT_EQ(clock.sleepers(), 1u);
  // A coroutine started with co_spawn reacts by default to terminal cancellation only, so a weaker
  // type would leave the sleep in place.
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(slept, std::optional<bool>(false));
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(clock.now(), nanoseconds(0));
}

}  // namespace
}  // namespace zu::runtime
