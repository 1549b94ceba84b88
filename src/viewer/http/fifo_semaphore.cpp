/*
 * Hands out permits in arrival order under one mutex. Each waiter is moved out and called after
 * the lock is dropped, so its completion code never runs while the mutex is held.
 */
#include "viewer/http/fifo_semaphore.hpp"

namespace zu::viewer {

void FifoSemaphore::enqueue(Waiter waiter) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    waiter(boost::asio::error::operation_aborted);
    return;
  }
  // A newcomer may not overtake those already queued.
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    lock.unlock();
    waiter({});
    return;
  }
  waiters_.push_back(std::move(waiter));
}

bool FifoSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (closed_ || available_ == 0 || !waiters_.empty()) return false;
  --available_;
  return true;
}

void FifoSemaphore::release() {
  std::unique_lock lock(mutex_);
  if (!closed_ && !waiters_.empty()) {
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    // The permit passes directly, so available_ stays as it was: with 0 free and two waiting, one
    // release leaves 0 free and one waiting.
    next({});
    return;
  }
  ++available_;
}

void FifoSemaphore::close() {
  std::deque<Waiter> failed;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Swapped under the lock, so release() and close() cannot both complete the same waiter.
    failed.swap(waiters_);
  }
  for (auto& w : failed) w(boost::asio::error::operation_aborted);
}

std::size_t FifoSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::size_t FifoSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace zu::viewer
