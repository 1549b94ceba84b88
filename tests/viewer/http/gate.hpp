#pragma once
// A gate that blocking tasks wait on until the test opens it.

#include <condition_variable>
#include <mutex>

namespace zu::viewer::testing {

class Gate {
 public:
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace zu::viewer::testing
