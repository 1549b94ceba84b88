/*
 * Each exchange takes its next scripted step, then runs it through run_step, which counts the
 * start, waits on the step's latch if it has one, and returns the result. The counting is tied to
 * an object inside the coroutine, so an exchange dropped while held is still counted out.
 * Counters, scripts and recorded handles each have their own mutex, so a test thread can read them
 * while exchanges run.
 */
#include "calls/scripted_adapters.hpp"

namespace zu::testing {

using runtime::CallInput;
using runtime::ProviderAnswer;
using runtime::ProviderError;

void ExchangeCounter::enter(const CallInput& input) {
  std::lock_guard lock(m_);
  ++begun_;
  ++in_flight_;
  // The peak never falls: two exchanges held together make it 2, and it stays 2 after both have
  // left.
  max_in_flight_ = std::max(max_in_flight_, in_flight_);
  attempts_.push_back(input.attempt);
  keys_.push_back(input.key);
  changed_.notify_all();
}

void ExchangeCounter::leave(bool answered) {
  std::lock_guard lock(m_);
  --in_flight_;
  if (!answered) ++dropped_;
  // Waiters only test begun_, which leave does not change, so this wakeup just makes them check
  // again.
  changed_.notify_all();
}

std::size_t ExchangeCounter::begun() const {
  std::lock_guard lock(m_);
  return begun_;
}
std::size_t ExchangeCounter::in_flight() const {
  std::lock_guard lock(m_);
  return in_flight_;
}
std::size_t ExchangeCounter::max_in_flight() const {
  std::lock_guard lock(m_);
  return max_in_flight_;
}
std::size_t ExchangeCounter::dropped() const {
  std::lock_guard lock(m_);
  return dropped_;
}
std::vector<std::uint32_t> ExchangeCounter::attempts() const {
  std::lock_guard lock(m_);
  return attempts_;
}
std::vector<std::string> ExchangeCounter::keys() const {
  std::lock_guard lock(m_);
  return keys_;
}

// begun_ never goes down, so exchanges that have already finished count towards the number waited
// for.
bool ExchangeCounter::wait_for_begun(std::size_t count, std::chrono::milliseconds patience) const {
  std::unique_lock lock(m_);
  return changed_.wait_for(lock, patience, [&] { return begun_ >= count; });
}

namespace {

// Counts one exchange from its start to its end, answered or dropped.
struct InFlight {
  ExchangeCounter& counter;
  bool answered = false;
  InFlight(ExchangeCounter& c, const CallInput& input) : counter(c) { counter.enter(input); }
  ~InFlight() { counter.leave(answered); }
};

// The step is held by value, so the coroutine owns the result and keeps the latch alive while
// waiting. The counter and the input are references and must outlive the exchange.
template <class Result>
boost::asio::awaitable<Result> run_step(ExchangeCounter& counter, const CallInput& input,
                                        std::pair<Result, std::shared_ptr<Latch>> step) {
  InFlight flight(counter, input);
  if (step.second) {
    auto wait = step.second->wait();
    co_await std::move(wait);
  }
  // Set only after the latch has opened: an exchange destroyed or thrown out of the wait leaves it
  // false and counts as dropped.
  flight.answered = true;
  co_return std::move(step.first);
}

// With no check function set, the answer gets a default AnswerCheck.
runtime::AnswerCheck checked(const CheckFn& check, const CallInput& input, const ProviderAnswer& answer) {
  if (check) return check(input, answer);
  return {};
}

}  // namespace

// Until a test scripts something else, each call answers with an empty ProviderAnswer.
ScriptedCallAdapter::ScriptedCallAdapter() : script(runtime::ExchangeResult(ProviderAnswer{})) {}

boost::asio::awaitable<runtime::ExchangeResult> ScriptedCallAdapter::call(const CallInput& input) {
  // The step is taken from the script before the exchange waits, so one dropped on its latch has
  // still used up its step.
  auto step = run_step(exchanges, input, script.next());
  co_return co_await std::move(step);
}

runtime::AnswerCheck ScriptedCallAdapter::check_answer(const CallInput& input, const ProviderAnswer& answer) const {
  return checked(check, input, answer);
}

// Unscripted submits return the handle {"job": "1"}, and unscripted collects an empty answer.
ScriptedJobAdapter::ScriptedJobAdapter()
    : submits(runtime::SubmitResult(core::JsonValue(core::JsonObject{{"job", core::JsonValue("1")}}))),
      collects(runtime::CollectResult(ProviderAnswer{})) {}

boost::asio::awaitable<runtime::SubmitResult> ScriptedJobAdapter::submit(const CallInput& input) {
  auto step = run_step(submitted, input, submits.next());
  co_return co_await std::move(step);
}

boost::asio::awaitable<runtime::CollectResult> ScriptedJobAdapter::collect(const CallInput& input,
                                                                           const core::JsonValue& handle) {
  {
    std::lock_guard lock(m_);
    handles_.push_back(handle);
  }
  auto step = run_step(collected, input, collects.next());
  co_return co_await std::move(step);
}

runtime::AnswerCheck ScriptedJobAdapter::check_answer(const CallInput& input, const ProviderAnswer& answer) const {
  return checked(check, input, answer);
}

std::vector<core::JsonValue> ScriptedJobAdapter::handles() const {
  std::lock_guard lock(m_);
  return handles_;
}

ProviderAnswer answer_with(std::optional<core::Usd> cost, core::JsonValue data,
                           std::vector<std::pair<std::string, std::string>> files) {
  ProviderAnswer answer = runtime::new_provider_answer(std::move(data), cost);
  // Each file is added as image/png, whatever its bytes are; the pair gives the port and then the
  // content.
  for (auto& [port, bytes] : files) runtime::answer_add_file(answer, port, "image/png", std::move(bytes));
  return answer;
}

// The failure builders return std::unexpected, which converts to any std::expected with the same
// error type, so one builder can serve results of different value types.
ProviderFailure not_sent(std::string message, std::optional<std::chrono::nanoseconds> retry_after) {
  return ProviderFailure(ProviderError{ProviderError::NotSent{std::move(message), retry_after}});
}
ProviderFailure refused(std::string message) {
  return ProviderFailure(ProviderError{ProviderError::InvalidRequest{std::move(message)}});
}
ProviderFailure failed(std::string message, bool retryable, std::optional<core::Usd> cost) {
  return ProviderFailure(ProviderError{ProviderError::Failed{std::move(message), retryable, false, cost}});
}
ProviderFailure uncertain(std::string message) {
  return ProviderFailure(ProviderError{ProviderError::Uncertain{std::move(message)}});
}

}  // namespace zu::testing
