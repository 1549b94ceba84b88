// Amount parsing: what parses is never negative, decimals come out normalised, and amounts that
// fit in a float's exact digits read back from their display text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/money/money.hpp"

using namespace zu::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto usd = parse_usd(text)) {
    if (usd->micros < 0) std::abort();
    if (usd->micros < 1'000'000'000'000'000) {
      const auto again = parse_usd(usd_display(*usd));
      if (!again || *again != *usd) std::abort();
    }
  }
  if (const auto d = parse_decimal(text)) {
    if (d->mantissa == 0 ? d->exponent != 0 : d->mantissa % 10 == 0) std::abort();
  }
  if (size >= 9) {
    std::int64_t amount;
    std::memcpy(&amount, data, 8);
    const std::uint32_t scale = data[8] % 19;
    __int128 one = 1;
    for (std::uint32_t k = 0; k < scale; ++k) one *= 10;
    // Multiplying by exactly one keeps the amount.
    if (scale_decimal({amount}, one, scale, 1).micros != amount) std::abort();
  }
  return 0;
}
