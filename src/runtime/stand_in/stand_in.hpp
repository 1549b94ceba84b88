#pragma once
// A stand-in answers a run's paid calls offline: a Python stand-in host, or a peer on a socket, spoken
// to in the node protocol. `StandInAnswerer` wraps its connection (and, for a Python stand-in, its
// process) behind the four operations of `StandInOps`; a watcher task notices a stand-in that ends
// while nobody asked it to. Every request the stand-in sends is refused.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "runtime/async/stop_signal.hpp"
#include "runtime/host/connection.hpp"
#include "runtime/host/host_process.hpp"
#include "runtime/protocol/stand_in.hpp"

namespace zu::runtime {

struct StandInAnswerFile {
  std::string bytes;
  std::optional<std::string> kind;
  friend bool operator==(const StandInAnswerFile&, const StandInAnswerFile&) = default;
};
struct StandInAnswered {
  core::OrderedMap<StandInAnswerFile> files;  // by output name
  core::JsonValue data;
  friend bool operator==(const StandInAnswered&, const StandInAnswered&) = default;
};
struct StandInDeclined {
  friend bool operator==(StandInDeclined, StandInDeclined) = default;
};
struct StandInRefused {
  std::string text;
  friend bool operator==(const StandInRefused&, const StandInRefused&) = default;
};
struct StandInCallFailed {
  std::string text;
  friend bool operator==(const StandInCallFailed&, const StandInCallFailed&) = default;
};
struct StandInAnswerFailed {
  std::string text;
  friend bool operator==(const StandInAnswerFailed&, const StandInAnswerFailed&) = default;
};
struct StandInStopped {
  friend bool operator==(StandInStopped, StandInStopped) = default;
};
using StandInOutcome = std::variant<StandInAnswered, StandInDeclined, StandInRefused, StandInCallFailed,
                                    StandInAnswerFailed, StandInStopped>;

class StandInOps {
 public:
  virtual ~StandInOps() = default;
  // One paid call; several may run at once.
  virtual boost::asio::awaitable<StandInOutcome> answer(StandInAnswerParams params, StopSignal stop) = 0;
  virtual boost::asio::awaitable<void> shut_down() = 0;
  // shut_down, then whether the stand-in's end was verified.
  virtual boost::asio::awaitable<bool> close() = 0;
  // Completes once the stand-in has ended on its own; never after a shut_down.
  virtual boost::asio::awaitable<void> wait_exited() = 0;
};

// The waits of a stand-in's end; every one is 5 seconds in use.
struct StandInLimits {
  HostTimeLimit stop = std::chrono::seconds(5);        // each phase of its stop
  HostTimeLimit exit_grace = std::chrono::seconds(5);  // after its process ended, for the stream's end
};

namespace detail {
struct StandInState;
}

class StandInAnswerer final : public StandInOps {
 public:
  boost::asio::awaitable<StandInOutcome> answer(StandInAnswerParams params, StopSignal stop) override;
  boost::asio::awaitable<void> shut_down() override;
  boost::asio::awaitable<bool> close() override;
  boost::asio::awaitable<void> wait_exited() override;

  bool cleanup_verified() const;

 private:
  friend std::shared_ptr<StandInAnswerer> start_stand_in(HostConnection, std::optional<HostProcess>, StandInLimits);
  explicit StandInAnswerer(std::shared_ptr<detail::StandInState> state) : state_(std::move(state)) {}

  // Shared with the watcher and with every answer in flight.
  std::shared_ptr<detail::StandInState> state_;
};

// Wraps a started stand-in and spawns its watcher on the connection's executor; neither fails nor waits.
std::shared_ptr<StandInAnswerer> start_stand_in(HostConnection connection, std::optional<HostProcess> process,
                                                StandInLimits limits = {});

// What the engine of a stand-in run holds (the run's provider registry joins it with the provider
// framework).
struct StandInHandle {
  std::shared_ptr<StandInOps> answerer;

  boost::asio::awaitable<bool> close() const { return answerer->close(); }
  boost::asio::awaitable<void> wait_exited() const { return answerer->wait_exited(); }
};

}  // namespace zu::runtime
