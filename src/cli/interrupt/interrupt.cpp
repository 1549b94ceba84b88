/*
 * Listens for SIGINT and SIGTERM on a detached thread of its own and decides from three
 * process-wide atomic flags whether a signal ends the process. The verb must be selected before
 * arm_run has any effect, and disarming returns signals to the immediate exit. start_signal_thread
 * waits on a promise that the loop fulfils once listening has succeeded or failed.
 */
#include "cli/interrupt/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "cli/print/print.hpp"
#include "core/util/child_groups.hpp"
#include "core/util/exit_files.hpp"
#include "core/util/named_thread.hpp"
#include "providers/codex/codex_children.hpp"

namespace zu::cli {

namespace {

std::atomic<bool> run_selected_flag{false};
std::atomic<bool> run_armed_flag{false};
std::atomic<bool> first_interrupt_flag{false};

constexpr std::string_view kInterruptedAgain =
    "interrupted again: forcing exit; run completion and cleanup are unverified\n";

void act_on(int signal) {
  // force_exit does not return, so the lines below run only while a run is armed.
  if (!run_armed_flag.load()) force_exit();
  if (signal != SIGINT) return;  // the run's own signal task cancels it
  // exchange returns the old value: the first SIGINT reads false and leaves, the second reads true
  // and goes on to the forced exit.
  if (!first_interrupt_flag.exchange(true)) return;
  write_stderr(kInterruptedAgain);
  force_exit();
}

// Both listeners are registered before the ready message; each re-arms itself after every signal.
class InterruptWatch {
 public:
  explicit InterruptWatch(boost::asio::io_context& io) : interrupt_(io), terminate_(io) {}

  bool listen() {
    boost::system::error_code e;
    interrupt_.add(SIGINT, e);
    if (e) return false;
    terminate_.add(SIGTERM, e);
    if (e) {
      // Listening is all or nothing: if SIGTERM cannot be added, SIGINT is released too, so it is
      // not caught with nobody acting on it.
      interrupt_.clear(e);
      return false;
    }
    wait(interrupt_);
    wait(terminate_);
    return true;
  }

 private:
  void wait(boost::asio::signal_set& set) {
    set.async_wait([this, &set](const boost::system::error_code& e, int signal) {
      if (e) return;
      act_on(signal);
      // One async_wait delivers one signal; without this call the next would go unhandled.
      wait(set);
    });
  }

  boost::asio::signal_set interrupt_;
  boost::asio::signal_set terminate_;
};

// Each path fulfils the promise, since the starting thread blocks on it.
void run_signal_loop(std::promise<void> ready) {
  std::optional<boost::asio::io_context> io;
  try {
    io.emplace(1);
  } catch (...) {
    ready.set_value();
    return;
  }
  InterruptWatch watch(*io);
  bool listening = false;
  try {
    listening = watch.listen();
  } catch (...) {
  }
  ready.set_value();
  if (!listening) return;
  boost::system::error_code e;
  // The pending waits keep this call from returning.
  io->run(e);
}

}  // namespace

void select_run_verb() { run_selected_flag.exchange(true); }
bool run_verb_selected() { return run_selected_flag.load(); }

bool arm_run() {
  if (!run_selected_flag.load()) return false;
  run_armed_flag.store(true);
  return true;
}
void disarm_run() { run_armed_flag.store(false); }
bool run_armed() { return run_armed_flag.load(); }
bool first_interrupt_seen() { return first_interrupt_flag.load(); }

void start_signal_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto ready = std::make_shared<std::promise<void>>();
    auto ready_seen = ready->get_future();
    auto thread =
        core::NamedThread::start("zezuv-ud-signals", 0, [ready] { run_signal_loop(std::move(*ready)); });
    // With no thread nobody would fulfil the promise, so the wait below must be skipped.
    if (!thread) return;
    thread->detach();
    // A broken promise (the body never ran) also ends the wait.
    try {
      ready_seen.get();
    } catch (...) {
    }
  });
}

// _exit runs no destructors or exit handlers, so child groups are killed and exit files removed
// explicitly first. Status 130 is 128 plus SIGINT's 2, and is used for SIGTERM as well.
void force_exit() {
  core::kill_all_child_groups();
  providers::kill_codex_child_groups();
  core::remove_exit_files();
  ::_exit(130);
}

}  // namespace zu::cli
