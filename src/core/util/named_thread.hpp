#pragma once
// A joinable operating-system thread with a name and an optional stack size. The full name stays in the
// program's own record of the thread; the system gets it cut to the 15 bytes Linux keeps.

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace zu::core {

class NamedThread {
 public:
  // stack_size 0 keeps the platform's default. Fails with the error of pthread_create (or of the stack
  // size) when the thread cannot be started; the body is then not run.
  static std::expected<NamedThread, std::error_code> start(std::string name, std::size_t stack_size,
                                                           std::function<void()> body);

  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // A thread neither joined nor detached is detached here, never left dangling.
  ~NamedThread();

  void join();
  void detach();
  bool joinable() const noexcept { return joinable_; }

 private:
  NamedThread(pthread_t handle) : handle_(handle), joinable_(true) {}
  pthread_t handle_{};
  bool joinable_ = false;
};

// The name the current thread was started with ("" for threads not started by NamedThread).
const std::string& current_thread_name();

// The longest prefix of the name that fits in 15 bytes without splitting a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

}  // namespace zu::core
