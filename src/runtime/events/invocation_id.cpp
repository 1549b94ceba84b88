/*
 * Builds a short id by hashing the clock, the process id and a process-wide counter, and spells
 * bytes as hexadecimal text. The counter keeps the seeds apart when two calls read the same
 * nanosecond.
 */
#include "runtime/events/invocation_id.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "core/json/json.hpp"

namespace zu::runtime {

namespace {

std::atomic<std::uint64_t> invocation_counter{0};

// Digits come out lowest first, so the buffer fills from its end. The largest 128-bit value has 39
// digits, and the do-while makes 0 come out as "0".
std::string u128_text(unsigned __int128 v) {
  char buf[40];
  int i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v > 0);
  return std::string(buf + i, sizeof buf - i);
}

}  // namespace

std::string new_invocation_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  unsigned __int128 since = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
  std::uint64_t count = invocation_counter.fetch_add(1, std::memory_order_relaxed);
  std::string seed = fmt::format("{}:{}:{}", u128_text(since), ::getpid(), count);
  return core::sha256_hex(seed).substr(0, 16);
}

void to_hex(std::string_view bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
}

}  // namespace zu::runtime
