#pragma once
// When a run's own viewer last answered a page's observation of the run, so that the run's end can be
// let through to the pages that were polling before the viewer goes.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace zu::viewer {

class PageActivity {
 public:
  using Clock = std::chrono::steady_clock;

  // An observation answer is on its way to a page.
  void answered();
  // Blocks while pages may still be told the state as it is now: when an answer went out within `recent`
  // before the call (a page that is polling still), until an answer has gone out after it and `period`
  // (the pages' poll interval and some slack) has passed, at most `grace`; at once when no page was
  // polling.
  void linger(std::chrono::milliseconds period, std::chrono::milliseconds recent, std::chrono::milliseconds grace);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> last_;
};

}  // namespace zu::viewer
