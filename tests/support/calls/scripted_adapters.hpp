#pragma once
// Scripted fake adapters for tests of the call layer and of what runs on it: each exchange takes the
// next scripted result (the fallback once the script is used up), optionally held open on a latch
// until the test opens it or the exchange is dropped. They count exchanges, what is in flight at once
// and at most, the exchanges dropped before they answered, and the inputs they saw; a test thread can
// block until some number of exchanges has begun.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/async/watch_flag.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::testing {

// Opens once; an exchange held on it waits until then.
class Latch {
 public:
  void open() { flag_.set(); }
  bool is_open() const { return flag_.is_set(); }
  runtime::FlagWait wait() const { return runtime::wait_flag_raised(flag_.subscribe()); }

 private:
  runtime::WatchFlag flag_;
};

// What the exchanges of one operation did.
class ExchangeCounter {
 public:
  void enter(const runtime::CallInput& input);
  void leave(bool answered);

  std::size_t begun() const;
  std::size_t in_flight() const;
  std::size_t max_in_flight() const;
  std::size_t dropped() const;  // left before answering: cancelled by a stop
  std::vector<std::uint32_t> attempts() const;
  std::vector<std::string> keys() const;
  bool wait_for_begun(std::size_t count, std::chrono::milliseconds patience = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::size_t begun_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
  std::size_t dropped_ = 0;
  std::vector<std::uint32_t> attempts_;
  std::vector<std::string> keys_;
};

template <class Result>
class Script {
 public:
  explicit Script(Result fallback) : fallback_(std::move(fallback)) {}

  void then(Result result, std::shared_ptr<Latch> latch = nullptr) {
    std::lock_guard lock(m_);
    steps_.push_back({std::move(result), std::move(latch)});
  }
  void otherwise(Result result, std::shared_ptr<Latch> latch = nullptr) {
    std::lock_guard lock(m_);
    fallback_ = std::move(result);
    fallback_latch_ = std::move(latch);
  }
  std::pair<Result, std::shared_ptr<Latch>> next() {
    std::lock_guard lock(m_);
    if (steps_.empty()) return {fallback_, fallback_latch_};
    auto step = std::move(steps_.front());
    steps_.pop_front();
    return step;
  }

 private:
  std::mutex m_;
  std::deque<std::pair<Result, std::shared_ptr<Latch>>> steps_;
  Result fallback_;
  std::shared_ptr<Latch> fallback_latch_;
};

using CheckFn = std::function<runtime::AnswerCheck(const runtime::CallInput&, const runtime::ProviderAnswer&)>;

class ScriptedCallAdapter final : public runtime::CallAdapter {
 public:
  ScriptedCallAdapter();

  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& input) override;
  runtime::AnswerCheck check_answer(const runtime::CallInput& input, const runtime::ProviderAnswer& answer) const override;
  bool billed_by_plan() const override { return billed; }
  std::vector<core::SharedText> known_secrets() const override { return secrets; }

  Script<runtime::ExchangeResult> script;
  ExchangeCounter exchanges;
  CheckFn check;
  bool billed = false;
  std::vector<core::SharedText> secrets;
};

class ScriptedJobAdapter final : public runtime::JobAdapter {
 public:
  ScriptedJobAdapter();

  boost::asio::awaitable<runtime::SubmitResult> submit(const runtime::CallInput& input) override;
  boost::asio::awaitable<runtime::CollectResult> collect(const runtime::CallInput& input,
                                                         const core::JsonValue& handle) override;
  runtime::AnswerCheck check_answer(const runtime::CallInput& input, const runtime::ProviderAnswer& answer) const override;
  std::vector<core::SharedText> known_secrets() const override { return secrets; }

  Script<runtime::SubmitResult> submits;
  Script<runtime::CollectResult> collects;
  ExchangeCounter submitted;
  ExchangeCounter collected;
  std::vector<core::JsonValue> handles() const;
  CheckFn check;
  std::vector<core::SharedText> secrets;

 private:
  mutable std::mutex m_;
  std::vector<core::JsonValue> handles_;
};

// Results in one line.
runtime::ProviderAnswer answer_with(std::optional<core::Usd> cost, core::JsonValue data = {},
                                    std::vector<std::pair<std::string, std::string>> files = {});
using ProviderFailure = std::unexpected<runtime::ProviderError>;
ProviderFailure not_sent(std::string message, std::optional<std::chrono::nanoseconds> retry_after = {});
ProviderFailure refused(std::string message);
ProviderFailure failed(std::string message, bool retryable, std::optional<core::Usd> cost = {});
ProviderFailure uncertain(std::string message);

}  // namespace zu::testing
