// The Retry-After reader on any header value: never more than a day, never negative.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "providers/wire/retry_after.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  using namespace std::chrono;
  // A fixed present makes the same input give the same result on each run.
  const system_clock::time_point now = sys_days(year(2026) / 1 / 1);
  // The same value is tried under both header names, and one bound holds for both.
  for (const char* name : {"retry-after", "retry-after-ms"}) {
    zu::providers::HttpHeaders headers = {{name, value}};
    auto delay = zu::providers::parse_http_date(headers, now);
    if (delay && (*delay < nanoseconds(0) || *delay > seconds(86400))) std::abort();
  }
  if (auto date = zu::providers::parse_imf_fixdate(value)) {
    // The upper bound leaves a month of room past the last day of a four-digit year.
    if (*date < sys_days(year(1970) / 1 / 1) || *date > sys_days(year(10000) / 2 / 1)) std::abort();
  }
  return 0;
}
