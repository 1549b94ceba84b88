#include "viewer/lib/page_activity.hpp"

#include <algorithm>

namespace zu::viewer {

void PageActivity::answered() {
  {
    std::lock_guard lock(mutex_);
    last_ = Clock::now();
  }
  changed_.notify_all();
}

void PageActivity::linger(std::chrono::milliseconds period, std::chrono::milliseconds recent,
                          std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  const auto begun = Clock::now();
  if (!last_ || begun - *last_ > recent) return;
  const auto deadline = begun + grace;
  changed_.wait_until(lock, deadline, [&] { return *last_ > begun; });
  // A page that asked just before the end asks again within a period; its answer carries the end.
  const auto until = std::min(begun + period, deadline);
  changed_.wait_until(lock, until, [&] { return Clock::now() >= until; });
}

}  // namespace zu::viewer
