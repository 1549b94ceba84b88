#include "runtime/async/async_wait.hpp"

#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/system/system_error.hpp>

namespace zu::runtime::detail {

boost::asio::execution_context::id WaitRegistry::id;

WaitRegistry::WaitRegistry(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

bool WaitRegistry::enter(const std::shared_ptr<ParkedWait>& wait) {
  std::lock_guard lock(lock_);
  if (shut_down_) return false;
  wait->entry_ = parked_.insert(parked_.end(), wait);
  wait->entered_ = true;
  return true;
}

void WaitRegistry::leave(ParkedWait& wait) noexcept {
  std::lock_guard lock(lock_);
  if (!wait.entered_) return;
  parked_.erase(wait.entry_);
  wait.entered_ = false;
}

void WaitRegistry::shutdown() {
  std::vector<std::shared_ptr<ParkedWait>> waits;
  {
    std::lock_guard lock(lock_);
    shut_down_ = true;
    for (auto& weak : parked_) {
      if (auto w = weak.lock()) {
        w->entered_ = false;
        waits.push_back(std::move(w));
      }
    }
    parked_.clear();
  }
  for (auto& w : waits) w->abandon();
}

WaitRegistry& wait_registry_of(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<WaitRegistry>(boost::asio::query(executor, boost::asio::execution::context));
}

std::exception_ptr aborted_wait() {
  return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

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
