/*
 * Queues children for one detached thread, which waits for them in arrival order. Callers push
 * under the mutex and signal after unlocking; the thread pops under the same mutex but waits for
 * the child outside it, so a slow exit does not hold up later callers.
 */
#include "core/util/background_reaper.hpp"

#include <sys/wait.h>

#include <utility>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/util/named_thread.hpp"

namespace zu::core {

namespace {

struct Child {
  pid_t pid;
  UniqueFd pidfd;
};

void reap(const Child& child) {
  if (child.pidfd) {
    siginfo_t info{};
    // Only EINTR repeats the wait; another error, such as ECHILD for a child already reaped, ends
    // it.
    while (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED) < 0 && errno == EINTR) {
    }
    return;
  }
  while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

struct Reaper {
  std::mutex m;
  std::condition_variable wake;
  std::deque<Child> children;
  bool started = false;

  void run() {
    for (;;) {
      Child child{-1, UniqueFd()};
      {
        std::unique_lock lock(m);
        wake.wait(lock, [&] { return !children.empty(); });
        child = std::move(children.front());
        children.pop_front();
      }
      reap(child);
    }
  }
};

// Never destroyed: the thread may still wait while statics unwind at exit.
Reaper& reaper() {
  static Reaper* r = new Reaper;
  return *r;
}

}  // namespace

void reap_in_background(pid_t pid, UniqueFd pidfd) {
  if (pid <= 0) return;
  Reaper& r = reaper();
  {
    std::lock_guard lock(r.m);
    r.children.push_back(Child{pid, std::move(pidfd)});
    // A failed start leaves the flag false, so the next call tries again.
    if (!r.started) {
      auto thread = NamedThread::start("zu-reaper", 0, [&r] { r.run(); });
      if (thread) {
        thread->detach();
        r.started = true;
      }
    }
    if (!r.started) {  // no thread to be had: reap in place, the child was killed already
      // Without a thread nothing else pops, so the last entry is the one just pushed.
      Child child = std::move(r.children.back());
      r.children.pop_back();
      reap(child);
      return;
    }
  }
  r.wake.notify_one();
}

}  // namespace zu::core
