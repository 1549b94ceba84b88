/*
 * Works out what one call costs from the route's price and the request's values. route_units_price
 * reads the tier name and the units out of the request and hands them to route_call_price, which
 * does the arithmetic. units_past_max reads the units through the same two helpers, so the limit
 * is judged on the figure that was priced. No state is kept between calls.
 */
#include "core/routes/route_price.hpp"

#include <algorithm>
#include <cstdint>

namespace zu::core {
namespace {

std::optional<DecimalAmount> seconds_of(const Value& request) {
  // Only a missing or non-number `duration` gives way to `duration_s`; a negative `duration`
  // yields no units even when `duration_s` is usable.
  const Value* duration = request.find("duration");
  if (!duration || !duration->is_number()) duration = request.find("duration_s");
  if (!duration || !duration->is_number() || duration->as_number() < 0) return std::nullopt;
  return decimal_from_f64(duration->as_number());
}

std::optional<DecimalAmount> characters_of(const Value& request) {
  if (const Value* text = request.find("text"); text && text->is_text()) {
    std::int64_t scalars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so `é`, two bytes long,
    // counts as one character.
    for (const char c : text->as_text()) scalars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return DecimalAmount{scalars, 0};
  }
  if (const Value* most = request.find("max_chars"); most && most->is_number() && most->as_number() >= 0)
    return decimal_from_f64(most->as_number());
  return std::nullopt;
}

}  // namespace

PriceRange route_units_price(const Route& route, const Value& request) {
  const RoutePrice& price = route.price;
  std::optional<std::string_view> tier;
  if (price.by) {
    if (const Value* setting = request.find(*price.by); setting && setting->is_text()) tier = setting->as_text();
  }
  std::optional<DecimalAmount> units;
  if (price.unit == PriceUnit::Second) units = seconds_of(request);
  if (price.unit == PriceUnit::ThousandChars) units = characters_of(request);
  return route_call_price(route, tier, units);
}

PriceRange route_call_price(const Route& route, std::optional<std::string_view> tier,
                            const std::optional<DecimalAmount>& units) {
  const RoutePrice& price = route.price;
  PriceRange base{price.low, price.high};
  // A tier name the route does not list leaves the whole range in place.
  if (tier) {
    if (const auto it = price.tiers.find(*tier); it != price.tiers.end()) base = {it->second.low, it->second.high};
  }
  if (price.unit == PriceUnit::Call) return base;
  const std::uint64_t divisor = price.unit == PriceUnit::Second ? 1 : 1000;
  // Unknown units could be anything up to the limit, so the low end drops to zero and the high end
  // is charged at `max_units`.
  if (!units) {
    if (!price.max_units) return {Usd{0}, Usd{0}};
    return {Usd{0}, scale_decimal(base.high, *price.max_units, divisor)};
  }
  DecimalAmount capped = *units;
  if (price.max_units && compare_decimals(*price.max_units, *units) < 0) capped = *price.max_units;
  const Usd high = scale_decimal(base.high, capped, divisor);
  // At 1 to 2 dollars a second with `max_units` 10, 15 seconds give 15 to 20; 30 seconds would put
  // the low end at 30, so it is held to 20.
  return {std::min(scale_decimal(base.low, *units, divisor), high), high};
}

std::optional<UnitsPastMax> units_past_max(const Route& route, const Value& request) {
  const RoutePrice& price = route.price;
  if (!price.max_units || price.unit == PriceUnit::Call) return std::nullopt;
  std::optional<DecimalAmount> units;
  std::string_view member;
  if (price.unit == PriceUnit::Second) {
    units = seconds_of(request);
    const Value* duration = request.find("duration");
    // This choice must mirror the one in seconds_of, or the result would name a member that did
    // not supply the units.
    member = duration && duration->is_number() ? "duration" : "duration_s";
  } else {
    units = characters_of(request);
    const Value* text = request.find("text");
    member = text && text->is_text() ? "text" : "max_chars";
  }
  if (!units || compare_decimals(*units, *price.max_units) <= 0) return std::nullopt;
  return UnitsPastMax{member, *units};
}

std::string decimal_text(const DecimalAmount& amount) {
  const bool negative = amount.mantissa < 0;
  // Negating after the cast to unsigned keeps the lowest mantissa from overflowing.
  unsigned __int128 rest = negative ? -static_cast<unsigned __int128>(amount.mantissa)
                                    : static_cast<unsigned __int128>(amount.mantissa);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    rest /= 10;
  } while (rest != 0);
  if (amount.scale > 0) {
    // Zeros pad a short number so that a digit stands before the point: mantissa 5 at scale 2
    // becomes `005`, then `0.05`.
    if (digits.size() <= amount.scale) digits.insert(0, amount.scale - digits.size() + 1, '0');
    digits.insert(digits.size() - amount.scale, 1, '.');
    while (digits.back() == '0') digits.pop_back();
    if (digits.back() == '.') digits.pop_back();
  }
  return negative ? "-" + digits : digits;
}

}  // namespace zu::core
