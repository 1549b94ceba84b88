#pragma once
// Route pacing for one set of call services: at most `concurrency` calls of a key at once (places of a
// fair semaphore per key) and starts at least 60 s / `requests_per_minute` apart (a next-start instant
// per key on the services' clock). Every wait races the stop, which is looked at first; a call told to
// wait is reported once through its callback. Per-key state is made on first use and kept.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "runtime/async/semaphore.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/calls/flight_table.hpp"

namespace zu::runtime {

struct PacingRequest {
  std::string key;  // the route id: every call of the run on one route shares it
  std::optional<std::uint32_t> concurrency;
  std::optional<std::uint32_t> requests_per_minute;
  StopSignal stop;
  std::function<void()> on_waiting;  // called at most once
};

// Go, holding the place when one was asked for (released by dropping it), or stopped, holding none.
struct PacingAnswer {
  bool stopped = false;
  Permit place;
};

// What the retry loop paces its attempts with.
class CallPacer {
 public:
  virtual ~CallPacer() = default;
  virtual boost::asio::awaitable<PacingAnswer> pace_call(PacingRequest request) = 0;
};

class PacingTable final : public CallPacer {
 public:
  explicit PacingTable(std::shared_ptr<const CallClock> clock)
      : clock_(std::move(clock)), flights_(new_flight_table()) {}

  boost::asio::awaitable<PacingAnswer> pace_call(PacingRequest request) override;

  // The key's semaphore, made with max(concurrency, 1) places on first use and kept as made.
  std::shared_ptr<Semaphore> semaphore_for_key(std::string_view key, std::uint32_t concurrency);
  // The start instant reserved for one call of the key; the key's next start moves one interval on.
  CallClock::Instant reserve_start_slot(std::string_view key, std::uint32_t requests_per_minute);

  const std::shared_ptr<FlightTable>& flights() const { return flights_; }
  const CallClock& clock() const { return *clock_; }

 private:
  std::shared_ptr<const CallClock> clock_;
  std::shared_ptr<FlightTable> flights_;
  std::mutex semaphores_lock_;
  std::unordered_map<std::string, std::shared_ptr<Semaphore>> semaphores_;
  std::mutex next_start_lock_;
  std::unordered_map<std::string, CallClock::Instant> next_start_;
};

inline std::shared_ptr<PacingTable> new_pacing_table(std::shared_ptr<const CallClock> clock) {
  return std::make_shared<PacingTable>(std::move(clock));
}

}  // namespace zu::runtime
