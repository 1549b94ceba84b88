#pragma once
// The run channel: the one queue on which a run's step tasks and watchers report to the main loop,
// which blocks its own thread on it. Unbounded, many senders to one receiver; the senders are counted
// and the channel closes when the last one goes, so a receive can tell "nothing yet" from "nobody
// left to send" (the driver itself holds no sender).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/executor/step_dispatch.hpp"

namespace zu::runtime {

// What a step task hands the main loop.
using StepReport = StepTaskResult;

// Code 0 carries a step's report, 1 says the signal watcher ended, 2 that the stand-in answerer exited.
struct RunMessage {
  enum class Code : std::uint8_t { Step = 0, WatcherEnded = 1, StandInExited = 2 };
  Code code = Code::Step;
  std::optional<StepReport> report;
};

namespace detail {
struct RunChannelState {
  std::mutex m;
  std::condition_variable ready;
  std::deque<RunMessage> queue;
  std::uint64_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

class RunChannelSender {
 public:
  RunChannelSender() = default;
  RunChannelSender(const RunChannelSender& other) : state_(other.state_) { add(); }
  RunChannelSender(RunChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  RunChannelSender& operator=(RunChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~RunChannelSender() { reset(); }

  // False when the receiver is gone: the message is dropped.
  bool send(RunMessage message) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->m);
      if (state_->receiver_gone) return false;
      state_->queue.push_back(std::move(message));
    }
    state_->ready.notify_one();
    return true;
  }

  void reset() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->m);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

 private:
  friend class RunChannelReceiver;
  explicit RunChannelSender(std::shared_ptr<detail::RunChannelState> state) : state_(std::move(state)) { add(); }
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    ++state_->senders;
  }
  std::shared_ptr<detail::RunChannelState> state_;
};

class RunChannelReceiver {
 public:
  RunChannelReceiver() : state_(std::make_shared<detail::RunChannelState>()) {}
  RunChannelReceiver(const RunChannelReceiver&) = delete;
  RunChannelReceiver& operator=(const RunChannelReceiver&) = delete;
  RunChannelReceiver(RunChannelReceiver&&) noexcept = default;
  ~RunChannelReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    state_->receiver_gone = true;
    state_->queue.clear();
  }

  RunChannelSender sender() const { return RunChannelSender(state_); }

  // Blocks until one message is there, then takes every message queued; empty once no sender is left
  // and nothing is queued.
  std::vector<RunMessage> wait_messages() {
    std::unique_lock lock(state_->m);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    std::vector<RunMessage> out;
    out.reserve(state_->queue.size());
    while (!state_->queue.empty()) {
      out.push_back(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    return out;
  }

 private:
  std::shared_ptr<detail::RunChannelState> state_;
};

}  // namespace zu::runtime
