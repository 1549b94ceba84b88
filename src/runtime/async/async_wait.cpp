/*
 * Tracks the waits parked on an execution context so that they stay alive while parked and can be
 * abandoned when it shuts down. Waits are spread over locked shards, each an intrusive doubly
 * linked list whose entries own themselves through `held_`. Worker threads cache their runtime's
 * registry between `enter_runtime_thread` and `leave_runtime_thread`; other threads look it up
 * through Asio.
 */
#include "runtime/async/async_wait.hpp"

#include <cstdint>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/system/system_error.hpp>

namespace zu::runtime::detail {

boost::asio::execution_context::id WaitRegistry::id;
thread_local int ReadyBudget::depth_ = 0;

namespace {

// The registry of the runtime the calling thread works for, looked up when the thread started.
thread_local boost::asio::execution_context* worker_context = nullptr;
thread_local WaitRegistry* worker_registry = nullptr;

}  // namespace

WaitRegistry::WaitRegistry(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

// The shard follows from the wait's address, so `enter` and `leave` agree on it without storing
// it. Address 0x1240 shifted right by 6 is 73, and 73 % 16 picks shard 9.
WaitRegistry::Shard& WaitRegistry::shard_of(const ParkedWait& wait) noexcept {
  auto bits = reinterpret_cast<std::uintptr_t>(&wait);
  return shards_[(bits >> 6) % kShards];
}

bool WaitRegistry::enter(std::shared_ptr<ParkedWait> wait) {
  Shard& shard = shard_of(*wait);
  std::lock_guard lock(shard.lock);
  if (shard.shut_down) return false;
  ParkedWait& w = *wait;
  w.held_ = std::move(wait);
  w.prev_ = nullptr;
  w.next_ = shard.head;
  if (shard.head) shard.head->prev_ = &w;
  shard.head = &w;
  return true;
}

std::shared_ptr<ParkedWait> WaitRegistry::leave(ParkedWait& wait) noexcept {
  Shard& shard = shard_of(wait);
  std::lock_guard lock(shard.lock);
  // An empty `held_` means the wait never entered or was already taken out, by `leave` or by
  // `shutdown`, so its links must not be touched.
  if (!wait.held_) return nullptr;
  (wait.prev_ ? wait.prev_->next_ : shard.head) = wait.next_;
  if (wait.next_) wait.next_->prev_ = wait.prev_;
  wait.prev_ = wait.next_ = nullptr;
  return std::move(wait.held_);
}

void WaitRegistry::shutdown() {
  std::vector<std::shared_ptr<ParkedWait>> waits;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.lock);
    shard.shut_down = true;
    for (ParkedWait* w = shard.head; w;) {
      ParkedWait* next = w->next_;
      w->prev_ = w->next_ = nullptr;
      waits.push_back(std::move(w->held_));
      w = next;
    }
    shard.head = nullptr;
  }
  // Abandoned only after the shard locks are released, because `abandon` can call `leave`, which
  // takes the same lock. The vector keeps the waits alive meanwhile.
  for (auto& w : waits) w->abandon();
}

WaitRegistry& wait_registry_of(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (&context == worker_context) return *worker_registry;
  return boost::asio::use_service<WaitRegistry>(context);
}

void enter_runtime_thread(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  // Looked up before `worker_context` is set, so a matching context implies a usable registry
  // pointer.
  worker_registry = &boost::asio::use_service<WaitRegistry>(context);
  worker_context = &context;
}

void leave_runtime_thread() {
  worker_context = nullptr;
  worker_registry = nullptr;
}

std::exception_ptr aborted_wait() {
  return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

// Needs a non-null exception, since rethrowing a null one is undefined.
boost::system::error_code fault_code(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (...) {
    return make_error_code(boost::system::errc::state_not_recoverable);
  }
}

}  // namespace zu::runtime::detail
