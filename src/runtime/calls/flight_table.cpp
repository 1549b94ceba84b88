/*
 * Lets equal calls of a run share one flight. Under the mutex, the first to join a key becomes its
 * leader and later ones follow, until the leader publishes or is destroyed. The entry is then
 * erased or turned into a remembered failure that answers later joins without a new call.
 */
#include "runtime/calls/flight_table.hpp"

namespace zu::runtime {

namespace {

// Which failures outlive their call: refused, failed and unsettled for every step; a ceiling refusal
// only for the step that met it, since another step's budget may still fit.
enum class Keep { No, ForEveryone, ForTheInstance };

// Successes are not kept, and neither is a failure without an `rpc()` value. A failure with no
// code counts as internal and is dropped too.
Keep keep_of(const CallOutcome& outcome) {
  if (outcome) return Keep::No;
  switch (outcome.error().code().value_or(ErrorCode::internal)) {
    case ErrorCode::capability_refused:
    case ErrorCode::call_failed:
    case ErrorCode::job_unsettled:
      return outcome.error().rpc() ? Keep::ForEveryone : Keep::No;
    case ErrorCode::ceiling_exceeded:
      return outcome.error().rpc() ? Keep::ForTheInstance : Keep::No;
    default:
      return Keep::No;
  }
}

}  // namespace

FlightJoin FlightTable::join_flight(std::string_view key, std::string_view instance_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(key));
  if (it != entries_.end()) {
    if (const auto* flying = std::get_if<InFlight>(&it->second)) {
      // A flight whose sender is gone will publish nothing more, so the caller takes the entry
      // over instead of waiting on it.
      if (!flying->rx.owner_gone()) return FlightFollower(flying->rx);
    } else {
      const auto& kept = std::get<Remembered>(it->second);
      // A failure kept for step A does not answer step B: B falls through, and its new flight
      // replaces the entry.
      if (!kept.instance_id || *kept.instance_id == instance_id) return RememberedFailure{kept.failure};
    }
  }
  // Ties a leader to its own entry. If flight 4's entry has been taken over by flight 5, a late
  // publish or abandon from 4 finds another number and changes nothing.
  std::uint64_t generation = generation_++;
  WatchSender<SharedOutcome> sender(nullptr);
  Entry entry = InFlight{sender.subscribe(), generation};
  if (it != entries_.end())
    it->second = std::move(entry);
  else
    entries_.emplace(std::string(key), std::move(entry));
  // The leader shares ownership of the table, so the table outlives it; this requires the table
  // itself to be held by a shared_ptr.
  return FlightLeader(shared_from_this(), std::string(key), std::string(instance_id), generation, std::move(sender));
}

bool FlightTable::has_entry(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(std::string(key));
}

void FlightTable::publish(const std::string& key, const std::string& instance_id, std::uint64_t generation,
                          const CallOutcome& outcome) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  const auto* flying = std::get_if<InFlight>(&it->second);
  if (flying == nullptr || flying->generation != generation) return;
  switch (keep_of(outcome)) {
    case Keep::No:
      entries_.erase(it);
      break;
    case Keep::ForEveryone:
      it->second = Remembered{outcome.error(), std::nullopt};
      break;
    case Keep::ForTheInstance:
      it->second = Remembered{outcome.error(), instance_id};
      break;
  }
}

void FlightTable::abandon(const std::string& key, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  const auto* flying = std::get_if<InFlight>(&it->second);
  if (flying != nullptr && flying->generation == generation) entries_.erase(it);
}

// Ends the leader's role: with both pointers reset, the destructor has nothing left to abandon.
// Followers are sent the outcome even when the table no longer holds this flight.
void FlightLeader::publish(const CallOutcome& outcome) && {
  table_->publish(key_, instance_id_, generation_, outcome);
  // The entry is updated first, so a follower that joins again sees what was kept.
  sender_->send(std::make_shared<const CallOutcome>(outcome));
  sender_.reset();
  table_.reset();
}

// Does nothing after a publish or a move. Otherwise the entry goes before the sender, so a
// follower woken by the loss does not find the dead flight when it joins again.
FlightLeader::~FlightLeader() {
  if (!table_ || !sender_) return;
  table_->abandon(key_, generation_);
  sender_.reset();
}

}  // namespace zu::runtime
