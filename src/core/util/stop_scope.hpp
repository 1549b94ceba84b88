#pragma once
// A request to give up, seen by long work on the thread that runs it without being passed down: a pool
// that runs blocking tasks opens a scope around each one, and loops deep below (reading an event log,
// hashing files) ask `stop_requested()` between pieces. Outside a scope nothing is ever requested.

#include <atomic>

namespace zu::core {

class StopScope {
 public:
  explicit StopScope(const std::atomic<bool>& requested) noexcept;
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};

bool stop_requested() noexcept;

}  // namespace zu::core
