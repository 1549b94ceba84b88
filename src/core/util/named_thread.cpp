/*
 * Starts pthreads whose name and body travel in a heap-allocated Start, which the new thread owns
 * once pthread_create succeeds. That thread records its full name in thread-local storage, gives
 * the system a shortened one, then runs the body. The handle's joinable flag is cleared by
 * joining, detaching or moving from it, so a second join or detach does nothing.
 */
#include "core/util/named_thread.hpp"

#include <memory>
#include <utility>

namespace zu::core {

namespace {

thread_local std::string this_thread_name;

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  this_thread_name = std::move(start->name);
  ::pthread_setname_np(::pthread_self(), os_thread_name(this_thread_name).c_str());
  auto body = std::move(start->body);
  // Freed before the body runs, so a long-lived thread does not keep it allocated.
  start.reset();
  body();
  return nullptr;
}

}  // namespace

std::string os_thread_name(std::string_view name) {
  constexpr std::size_t kLimit = 15;
  if (name.size() <= kLimit) return std::string(name);
  // Steps back while the first byte left out is a continuation byte: with a two-byte character at
  // offsets 14 and 15, the cut moves from 15 to 14.
  std::size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

const std::string& current_thread_name() { return this_thread_name; }

std::expected<NamedThread, std::error_code> NamedThread::start(std::string name, std::size_t stack_size,
                                                               std::function<void()> body) {
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0)
    return std::unexpected(std::error_code(e, std::system_category()));
  if (stack_size != 0) {
    if (int e = ::pthread_attr_setstacksize(&attr, stack_size); e != 0) {
      ::pthread_attr_destroy(&attr);
      return std::unexpected(std::error_code(e, std::system_category()));
    }
  }
  auto* start = new Start{std::move(name), std::move(body)};
  pthread_t handle;
  int e = ::pthread_create(&handle, &attr, thread_entry, start);
  ::pthread_attr_destroy(&attr);
  if (e != 0) {
    // No thread was created to take ownership, so it is freed here.
    delete start;
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  return NamedThread(handle);
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // The thread held until now runs on detached; assignment does not wait for it.
    if (joinable_) detach();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (joinable_) detach();
}

void NamedThread::join() {
  if (!joinable_) return;
  ::pthread_join(handle_, nullptr);
  joinable_ = false;
}

void NamedThread::detach() {
  if (!joinable_) return;
  ::pthread_detach(handle_);
  joinable_ = false;
}

}  // namespace zu::core
