/*
 * Gives registry code adapters and closers with fixed, predictable results: a call that succeeds,
 * a job that is accepted but whose collection fails, and closers that report a chosen outcome.
 * Waits suspend the coroutine on its own executor instead of blocking the thread, so closers
 * started together can interleave in their shared log. Neither the call counter nor the log has a
 * lock, so keep their users on one thread.
 */
#pragma once
// Fake adapters and closers for registry tests. The call adapter answers after a timer on the
// awaiting executor; the closer records when it starts and ends, so tests see the order of closes.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "providers/registry/provider_registry.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::testing {

namespace asio = boost::asio;

inline asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

class FakeCallAdapter final : public runtime::CallAdapter {
 public:
  explicit FakeCallAdapter(bool plan = false) : plan_(plan) {}
  asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) override {
    // Counted before the wait, so a call that is cancelled during it still shows.
    ++calls;
    co_await pause(std::chrono::milliseconds(1));
    runtime::ProviderAnswer answer = runtime::new_provider_answer(core::JsonValue(call.capability), core::Usd{7});
    co_return answer;
  }
  runtime::AnswerCheck check_answer(const runtime::CallInput&, const runtime::ProviderAnswer& answer) const override {
    if (answer.output("image") == nullptr) return std::unexpected(std::string("the answer has no image"));
    return {};
  }
  bool billed_by_plan() const override { return plan_; }
  // Never consulted through the registry: its wrapper answers instead.
  std::vector<core::SharedText> known_secrets() const override { return {core::share_text("inner-only")}; }
  int calls = 0;

 private:
  bool plan_;
};

class FakeJobAdapter final : public runtime::JobAdapter {
 public:
  asio::awaitable<runtime::SubmitResult> submit(const runtime::CallInput& call) override {
    // With key "a" the handle is "job-a", and collect puts it into its error as "not done: job-a",
    // which shows that the handle came back.
    co_return core::JsonValue("job-" + call.key);
  }
  asio::awaitable<runtime::CollectResult> collect(const runtime::CallInput&, const core::JsonValue& handle) override {
    co_return std::unexpected(runtime::ProviderError{runtime::ProviderError::NotSent{"not done: " + handle.as_text(), {}}});
  }
};

struct CloseLog {
  // Closers a and b closed in turn give "a start", "a end", "b start", "b end"; when they overlap,
  // "b start" comes before "a end".
  std::vector<std::string> events;
};

class FakeCloser final : public providers::ProviderCloser {
 public:
  FakeCloser(std::string name, bool clean, std::shared_ptr<CloseLog> log)
      : name_(std::move(name)), clean_(clean), log_(std::move(log)) {}
  asio::awaitable<bool> close() override {
    log_->events.push_back(name_ + " start");
    co_await pause(std::chrono::milliseconds(2));
    log_->events.push_back(name_ + " end");
    co_return clean_;
  }

 private:
  std::string name_;
  bool clean_;
  std::shared_ptr<CloseLog> log_;
};

}  // namespace zu::testing
