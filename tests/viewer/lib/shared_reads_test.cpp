// Shared whole-run reads: requests that arrive while a read is under way share the next one, never the
// one that began before them; a failed or abandoned round answers its waiters and leaves nothing
// behind; keys do not wait on each other.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "../http/gate.hpp"
#include "viewer/lib/shared_reads.hpp"

namespace zu::viewer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Gate;

Answer failed() { return error_answer(422, "failed"); }

std::string text_of(const Answer& a) {
  if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&a.body)) return **shared;
  if (const auto* owned = std::get_if<std::string>(&a.body)) return *owned;
  return "<no text>";
}

// One thread runs the coroutines, so that once a posted marker has run every coroutine spawned before
// it has reached its first wait.
class SharedReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = BlockingPool::start({.threads = 2});
    ASSERT_TRUE(pool.has_value());
    pool_ = std::move(*pool);
    thread_ = std::thread([this] { context_.run(); });
  }
  void TearDown() override {
    pool_->stop();
    work_.reset();
    thread_.join();
  }
  std::future<Answer> read(std::string key, SharedReads::Make make) {
    return asio::co_spawn(context_, reads_.read(std::move(key), *pool_, std::move(make), &failed),
                          asio::use_future);
  }
  void settle() {
    std::promise<void> reached;
    asio::post(context_, [&] { reached.set_value(); });
    reached.get_future().wait();
  }
  // A make that counts its rounds and holds the first until the gate opens.
  SharedReads::Make counted(Gate& gate) {
    return [this, &gate] {
      int round = ++made_;
      if (round == 1) {
        started_ = true;
        gate.wait();
      }
      return json_text_no_store("{\"round\":" + std::to_string(round) + "}");
    };
  }
  bool eventually(const std::function<bool()>& p) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (p()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return p();
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::thread thread_;
  std::unique_ptr<BlockingPool> pool_;
  SharedReads reads_;
  std::atomic<int> made_{0};
  std::atomic<bool> started_{false};
};

TEST_F(SharedReadsTest, RequestsArrivingDuringARoundShareTheNextOne) {
  Gate gate;
  auto first = read("run", counted(gate));
  ASSERT_TRUE(eventually([&] { return started_.load(); }));
  std::vector<std::future<Answer>> later;
  for (int i = 0; i < 5; ++i) later.push_back(read("run", counted(gate)));
  settle();
  EXPECT_EQ(made_.load(), 1);  // nobody else reads while the first round is under way
  gate.open();
  EXPECT_EQ(text_of(first.get()), R"({"round":1})");
  const std::string* shared_text = nullptr;
  for (auto& f : later) {
    Answer a = f.get();
    EXPECT_EQ(text_of(a), R"({"round":2})");  // read after they arrived, never the earlier round
    const auto& body = std::get<std::shared_ptr<const std::string>>(a.body);
    if (!shared_text) shared_text = body.get();
    EXPECT_EQ(body.get(), shared_text);  // one text for all of them
    EXPECT_EQ(a.header("cache-control"), "no-store");
  }
  EXPECT_EQ(made_.load(), 2);
  EXPECT_EQ(reads_.keys(), 0u);
  EXPECT_EQ(text_of(read("run", counted(gate)).get()), R"({"round":3})");  // idle again: a fresh round
}

TEST_F(SharedReadsTest, AFailedRoundAnswersItsWaitersAndTheNextReadIsFresh) {
  Gate gate;
  std::atomic<int> calls{0};
  SharedReads::Make throwing = [&]() -> Answer {
    ++calls;
    gate.wait();
    throw std::runtime_error("broken");
  };
  auto first = read("run", throwing);
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  auto second = read("run", throwing);
  auto third = read("run", throwing);
  settle();
  gate.open();
  EXPECT_EQ(first.get().status, 422u);
  EXPECT_EQ(second.get().status, 422u);
  EXPECT_EQ(third.get().status, 422u);
  EXPECT_EQ(calls.load(), 2);  // the second and third shared one round
  Gate open;
  open.open();
  EXPECT_EQ(read("run", counted(open)).get().status, 200u);
  EXPECT_EQ(reads_.keys(), 0u);
}

TEST_F(SharedReadsTest, KeysDoNotWaitOnEachOther) {
  Gate gate;
  auto held = read("a", counted(gate));
  ASSERT_TRUE(eventually([&] { return started_.load(); }));
  auto other = read("b", [] { return json_text_no_store("{}"); });
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(other.get().status, 200u);
  gate.open();
  EXPECT_EQ(held.get().status, 200u);
}

TEST_F(SharedReadsTest, ACancelledLeaderStillEndsItsRoundForItsWaiters) {
  Gate gate;
  auto first = read("run", counted(gate));
  ASSERT_TRUE(eventually([&] { return started_.load(); }));
  asio::cancellation_signal signal;
  auto leader = asio::co_spawn(context_, reads_.read("run", *pool_, counted(gate), &failed),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  auto waiter = read("run", counted(gate));
  settle();
  asio::post(context_, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(leader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(leader.get().status, 422u);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);  // never left waiting on a round nobody makes
  EXPECT_EQ(waiter.get().status, 422u);
  gate.open();
  EXPECT_EQ(text_of(first.get()), R"({"round":1})");
  EXPECT_EQ(made_.load(), 1);
  EXPECT_EQ(reads_.keys(), 0u);
}

}  // namespace
}  // namespace zu::viewer
