/*
 * Condenses a track's sample durations into running totals, then looks for the most plausible
 * frame rate that fits them. Runs go in stream order through add_sample_run, which keeps the first
 * sample and the still open run apart from the finished ones, so that estimate_frame_rate can
 * leave out the last sample and an odd first one. When the remaining durations are not all
 * multiples of the smallest, it allows their total an error of one gcd step either way and tries
 * an integer rate, then n * 1000 / 1001, then the simplest fraction in that interval.
 */
#include "core/facts/frame_rate.hpp"

#include <limits>
#include <numeric>

#include "core/facts/facts.hpp"

namespace zu::core {

namespace {

constexpr u128 kMax = ~u128{0};

u128 sat_add(u128 a, u128 b) { return a > kMax - b ? kMax : a + b; }
u128 sat_mul(u128 a, u128 b) { return (a != 0 && b > kMax / a) ? kMax : a * b; }
std::optional<u128> checked_mul(u128 a, u128 b) {
  if (a != 0 && b > kMax / a) return std::nullopt;
  return a * b;
}
std::optional<u128> checked_add(u128 a, u128 b) {
  if (a > kMax - b) return std::nullopt;
  return a + b;
}

// Rounds q = t / d to the nearest integer, an exact half down.
u128 round_div(u128 t, u128 d) {
  u128 q = t / d;
  u128 r = t % d;
  // Comparing with d - r avoids doubling r, which could overflow; 7 / 2 leaves r = 1 and stays 3.
  return r > d - r ? q + 1 : q;
}

// Zero in m means nothing was taken in yet, and gcd(0, x) is x, so both can start from zero.
void take_in(std::uint64_t& m, std::uint64_t& g, std::uint64_t x) {
  if (m == 0 || m > x) m = x;
  g = std::gcd(g, x);
}

double rate(u128 num, u128 den) {
  return round_six_decimals(static_cast<double>(num) / static_cast<double>(den));
}

}  // namespace

void add_sample_run(SampleDurations& d, std::uint64_t count, std::uint64_t duration) {
  d.total_duration = sat_add(d.total_duration, sat_mul(count, duration));
  if (count == 0 || duration == 0) return;
  // The first sample goes into first_duration alone, so the runs below begin with the second
  // sample.
  if (d.counted == 0) {
    d.first_duration = duration;
    d.counted = 1;
    if (--count == 0) return;
    d.second_duration = duration;
  } else if (d.counted == 1) {
    d.second_duration = duration;
  }
  d.counted = sat_add(d.counted, count);
  if (duration == d.run_duration) {
    d.run_count = sat_add(d.run_count, count);
    return;
  }
  if (d.run_count > 0) {
    d.ended_count = sat_add(d.ended_count, d.run_count);
    d.ended_duration = sat_add(d.ended_duration, sat_mul(d.run_count, d.run_duration));
    take_in(d.min_duration, d.gcd_duration, d.run_duration);
  }
  d.run_count = count;
  d.run_duration = duration;
}

std::optional<double> estimate_frame_rate(const SampleDurations& d, std::uint32_t timescale) {
  if (timescale == 0 || d.counted == 0) return std::nullopt;
  if (d.counted == 1) return rate(timescale, d.first_duration);

  u128 c = d.ended_count;
  u128 total = d.ended_duration;
  std::uint64_t m = d.min_duration;
  std::uint64_t g = d.gcd_duration;
  // The last sample belongs to the open run, so counting run_count - 1 drops it.
  if (d.run_count > 1) {
    c = sat_add(c, d.run_count - 1);
    total = sat_add(total, sat_mul(d.run_count - 1, d.run_duration));
    take_in(m, g, d.run_duration);
  }
  const std::uint64_t first = d.first_duration;
  const std::uint64_t second = d.second_duration;
  const std::uint64_t diff = first > second ? first - second : second - first;
  // The first sample counts if it is within half of the second (100 against 40 is not), or if it
  // is all that remains of two samples.
  if (d.counted == 2 || u128{diff} * 2 <= second) {
    c = sat_add(c, 1);
    total = sat_add(total, first);
    take_in(m, g, first);
  }
  // With c below 2^64, c * timescale stays below 2^96 and cannot overflow.
  if (c >> 64) return std::nullopt;
  if (m == 0) return std::nullopt;
  if (m == g) return rate(timescale, m);

  const u128 t = c * timescale;
  const u128 step = g;
  if (total <= step) return std::nullopt;
  auto upper_total = checked_add(total, step);
  if (!upper_total) return std::nullopt;
  const u128 lower_total = total - step;

  // An integer rate.
  {
    // The integers strictly inside the interval run from a + 1 to b. At timescale 1000, counted
    // durations 33, 33, 34 give t = 3000, total 100 and step 1, so a = 29, b = 30 and the rate is
    // 30.
    u128 a = t / *upper_total;
    u128 b = (t - 1) / lower_total;
    if (a < b) {
      u128 n = round_div(t, total);
      if (n <= a) n = a + 1;
      if (n > b) n = b;
      return round_six_decimals(static_cast<double>(n));
    }
  }
  // A rate of n * 1000 / 1001.
  {
    // At timescale 1000, 24 samples totalling 1001 with step 1 admit no integer; here a = 23 and b
    // = 24, giving 24000 / 1001.
    auto t2 = checked_mul(t, 1001);
    auto d2 = checked_mul(total, 1000);
    auto hi = checked_mul(*upper_total, 1000);
    auto lo = checked_mul(lower_total, 1000);
    if (!t2 || !d2 || !hi || !lo) return std::nullopt;
    u128 a = *t2 / *hi;
    u128 b = (*t2 - 1) / *lo;
    if (a < b) {
      u128 n = round_div(*t2, *d2);
      if (n <= a) n = a + 1;
      if (n > b) n = b;
      auto scaled = checked_mul(n, 1000);
      if (!scaled) return std::nullopt;
      return round_six_decimals(static_cast<double>(*scaled) / 1001.0);
    }
  }
  // The simplest fraction strictly inside (t / upper_total, t / lower_total).
  u128 x = t, y = *upper_total, u = t, v = lower_total;
  u128 p_prev2 = 0, p_prev = 1, q_prev2 = 1, q_prev = 0;
  auto push = [&](u128 term) -> bool {
    auto pt = checked_mul(term, p_prev);
    auto qt = checked_mul(term, q_prev);
    if (!pt || !qt) return false;
    auto p = checked_add(*pt, p_prev2);
    auto q = checked_add(*qt, q_prev2);
    if (!p || !q) return false;
    p_prev2 = p_prev;
    p_prev = *p;
    q_prev2 = q_prev;
    q_prev = *q;
    return true;
  };
  for (;;) {
    if (y == 0 || v == 0) return std::nullopt;
    u128 k = x / y;
    if (u == 0) return std::nullopt;
    // k + 1 ends the search if it is still below u / v; otherwise k becomes the next continued
    // fraction term and the remainders are inverted, which swaps the two bounds.
    if (k < (u - 1) / v) {
      if (!push(k + 1)) return std::nullopt;
      break;
    }
    if (!push(k)) return std::nullopt;
    u128 x1 = x - k * y;
    if (k != 0 && u / k < v) return std::nullopt;
    u128 u1 = u - k * v;
    if (x1 != 0) {
      u128 nx = v, ny = u1, nu = y, nv = x1;
      x = nx;
      y = ny;
      u = nu;
      v = nv;
      continue;
    }
    if (u1 == 0) return std::nullopt;
    // The lower bound was exactly k, so its inverse has no upper limit and the next integer above
    // v / u1 finishes: (5/2, 3) yields the terms 2, 1, 2, which is 8/3.
    if (!push(v / u1 + 1)) return std::nullopt;
    break;
  }
  if (q_prev == 0) return std::nullopt;
  return rate(p_prev, q_prev);
}

}  // namespace zu::core
