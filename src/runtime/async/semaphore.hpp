#pragma once
// A fair counting semaphore: permits go to waiters strictly first come, first served, and a free permit
// is never taken past a waiter already queued. A permit handed to a wait that is dropped before it
// took it goes straight to the next waiter (or back to the count), so cancelling never loses one.
// Closing fails every waiting and later acquisition.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/async/async_wait.hpp"
#include "runtime/async/wait_list.hpp"

namespace zu::runtime {
namespace detail {

struct SemaphoreState {
  std::mutex m;
  std::size_t permits = 0;
  bool closed = false;
  WaitList queue;

  void release_one();
};

}  // namespace detail

// One permit, given back when destroyed. A default-made permit holds nothing.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  bool held() const noexcept { return state_ != nullptr; }

 private:
  friend class Semaphore;
  friend class PermitWait;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Waits for one permit: completes with it, or with nothing once the semaphore is closed.
class PermitWait : public AsyncWait<PermitWait, std::optional<Permit>> {
 public:
  explicit PermitWait(std::shared_ptr<detail::SemaphoreState> s) : state_(std::move(s)) {}
  PermitWait(PermitWait&&) noexcept = default;
  ~PermitWait();

  std::optional<std::optional<Permit>> poll(const PollContext& cx);

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
  detail::WaitNode node_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  PermitWait acquire() const { return PermitWait(state_); }
  // A permit now, if one is free and nobody is queued for it.
  std::optional<Permit> try_acquire() const;

  void close() const;
  bool is_closed() const;
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace zu::runtime
