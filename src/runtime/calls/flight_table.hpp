#pragma once
// The calls of one run in flight, by call key: the first caller of a key leads and makes the call, the
// others follow and share its outcome. A few failures are remembered for the rest of the run so the
// same refused or failed call is not paid for again. The table also holds the run's open-call counter.
//
// A leader that ends without publishing (its task stopped or dropped) removes its own entry and
// closes its channel; its followers then join again, and one of them leads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "runtime/async/watch.hpp"
#include "runtime/calls/call_failure.hpp"
#include "runtime/calls/open_calls.hpp"

namespace zu::runtime {

using SharedOutcome = std::shared_ptr<const CallOutcome>;

struct HasOutcome {
  bool operator()(const SharedOutcome& outcome) const { return outcome != nullptr; }
};
// Completes with true once the leader's outcome is in the cell, or false once the leader went away
// without one.
using FlightWait = WatchUntil<SharedOutcome, HasOutcome>;

class FlightTable;

// A caller waiting for the leader of its key.
class FlightFollower {
 public:
  explicit FlightFollower(WatchReceiver<SharedOutcome> rx) : rx_(std::move(rx)) {}
  FlightWait wait() const { return FlightWait(rx_, HasOutcome{}); }
  // The outcome once `wait` completed with true.
  SharedOutcome outcome() const { return rx_.borrow(); }

 private:
  WatchReceiver<SharedOutcome> rx_;
};

// The caller that makes the call of its key. Publishing consumes it; dropping it unpublished removes
// its own entry (the same generation) and closes the channel.
class FlightLeader {
 public:
  FlightLeader(FlightLeader&&) noexcept = default;
  FlightLeader& operator=(FlightLeader&&) = delete;
  ~FlightLeader();

  void publish(const CallOutcome& outcome) &&;
  const std::string& key() const { return key_; }

 private:
  friend class FlightTable;
  FlightLeader(std::shared_ptr<FlightTable> table, std::string key, std::string instance_id, std::uint64_t generation,
               WatchSender<SharedOutcome> sender)
      : table_(std::move(table)),
        key_(std::move(key)),
        instance_id_(std::move(instance_id)),
        generation_(generation),
        sender_(std::move(sender)) {}

  std::shared_ptr<FlightTable> table_;
  std::string key_;
  std::string instance_id_;
  std::uint64_t generation_;
  std::optional<WatchSender<SharedOutcome>> sender_;
};

// A failure remembered for the key.
struct RememberedFailure {
  CallFailure failure;
};

using FlightJoin = std::variant<RememberedFailure, FlightFollower, FlightLeader>;

class FlightTable : public std::enable_shared_from_this<FlightTable> {
 public:
  static std::shared_ptr<FlightTable> create() { return std::shared_ptr<FlightTable>(new FlightTable()); }

  FlightJoin join_flight(std::string_view key, std::string_view instance_id);
  const std::shared_ptr<OpenCallCounter>& open_calls() const { return open_calls_; }
  // Whether the key has an entry of any kind (for checks that nothing is left behind).
  bool has_entry(std::string_view key) const;

 private:
  friend class FlightLeader;
  FlightTable() = default;

  struct InFlight {
    WatchReceiver<SharedOutcome> rx;  // tells whether the leader is still there
    std::uint64_t generation;
  };
  struct Remembered {
    CallFailure failure;
    std::optional<std::string> instance_id;
  };
  using Entry = std::variant<InFlight, Remembered>;

  void publish(const std::string& key, const std::string& instance_id, std::uint64_t generation,
               const CallOutcome& outcome);
  void abandon(const std::string& key, std::uint64_t generation);

  std::shared_ptr<OpenCallCounter> open_calls_ = std::make_shared<OpenCallCounter>();
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t generation_ = 0;
};

inline std::shared_ptr<FlightTable> new_flight_table() { return FlightTable::create(); }

}  // namespace zu::runtime
