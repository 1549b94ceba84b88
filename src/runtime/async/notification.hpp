#pragma once
// A wake-all notification. A wait registers when it is made, so a notification that fires between
// making the wait and parking it is not missed; one made after the notification waits for the next.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/async/async_wait.hpp"
#include "runtime/async/wait_list.hpp"

namespace zu::runtime {
namespace detail {

struct NotificationState {
  std::mutex m;
  std::uint64_t generation = 0;
  WaitList waiters;
};

}  // namespace detail

class NotifiedWait : public AsyncWait<NotifiedWait, Notified> {
 public:
  explicit NotifiedWait(std::shared_ptr<detail::NotificationState> s);
  NotifiedWait(NotifiedWait&&) noexcept = default;
  ~NotifiedWait();

  std::optional<Notified> poll(const PollContext& cx);

 private:
  std::shared_ptr<detail::NotificationState> state_;
  std::uint64_t generation_;
  detail::WaitNode node_;
};

class Notification {
 public:
  Notification() : state_(std::make_shared<detail::NotificationState>()) {}
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Wakes every wait made before this call.
  void notify_all() const;
  NotifiedWait notified() const { return NotifiedWait(state_); }

 private:
  std::shared_ptr<detail::NotificationState> state_;
};

}  // namespace zu::runtime
