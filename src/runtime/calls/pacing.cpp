/*
 * Makes a call wait first for a place in its key's semaphore, then for its start slot, and answers
 * with the place held. Taking the slot second means a call still queued for a place uses up no
 * start time.
 */
#include "runtime/calls/pacing.hpp"

#include <algorithm>
#include <limits>

#include "runtime/async/race.hpp"

namespace zu::runtime {

// The first caller's concurrency fixes the size for the key; later values are ignored, and 0
// counts as 1.
std::shared_ptr<Semaphore> PacingTable::semaphore_for_key(std::string_view key, std::uint32_t concurrency) {
  std::lock_guard lock(semaphores_lock_);
  auto it = semaphores_.find(std::string(key));
  if (it != semaphores_.end()) return it->second;
  auto made = std::make_shared<Semaphore>(std::max<std::uint32_t>(concurrency, 1));
  semaphores_.emplace(std::string(key), made);
  return made;
}

// The rate must not be zero, which `pace_call` checks. At 120 per minute the interval is
// 500,000,000 ns, so three calls at instant 0 get 0, 0.5 s and 1 s.
CallClock::Instant PacingTable::reserve_start_slot(std::string_view key, std::uint32_t requests_per_minute) {
  const std::uint64_t interval = 60'000'000'000ULL / requests_per_minute;
  std::lock_guard lock(next_start_lock_);
  const CallClock::Instant now = clock_->now();
  auto [it, fresh] = next_start_.try_emplace(std::string(key), now);
  CallClock::Instant start = !fresh && it->second > now ? it->second : now;
  std::int64_t next;
  // An instant past the 64-bit range is pinned to the maximum instead of wrapping into the past.
  if (__builtin_add_overflow(start.count(), static_cast<std::int64_t>(interval), &next))
    next = std::numeric_limits<std::int64_t>::max();
  it->second = CallClock::Instant(next);
  return start;
}

boost::asio::awaitable<PacingAnswer> PacingTable::pace_call(PacingRequest request) {
  if (request.stop.raised()) co_return PacingAnswer{true, {}};
  bool waited = false;
  // Shared by both waits, so a call that waits twice reports it once.
  auto notify = [&] {
    if (waited) return;
    waited = true;
    if (request.on_waiting) request.on_waiting();
  };

  Permit place;
  if (request.concurrency) {
    auto semaphore = semaphore_for_key(request.key, *request.concurrency);
    if (auto free = semaphore->try_acquire()) {
      place = std::move(*free);
    } else {
      notify();
      auto wait = race(RaceOrder::Fixed, wait_stopped(request.stop), semaphore->acquire());
      auto won = co_await std::move(wait);
      if (won.index() == 0) co_return PacingAnswer{true, {}};
      auto granted = std::get<1>(std::move(won));
      if (!granted) co_return PacingAnswer{true, {}};  // the semaphore closed: never for a live table
      place = std::move(*granted);
    }
  }

  if (request.requests_per_minute && *request.requests_per_minute != 0) {
    CallClock::Instant start = reserve_start_slot(request.key, *request.requests_per_minute);
    if (start > clock_->now()) notify();
    auto wait = race(RaceOrder::Fixed, wait_stopped(request.stop), clock_->wait_until(start));
    auto won = co_await std::move(wait);
    if (won.index() == 0) co_return PacingAnswer{true, {}};  // the place goes back as it is dropped
  }
  co_return PacingAnswer{false, std::move(place)};
}

}  // namespace zu::runtime
