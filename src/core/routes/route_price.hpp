#pragma once
// The price of one call on a route: the whole range, a tier's range, or, for a route priced by
// seconds or thousands of characters, the range times the units the request carries. What the
// request leaves out or leaves unusable prices at the route's worst case; nothing here fails.

#include <optional>
#include <string>
#include <string_view>

#include "core/money/decimal_amount.hpp"
#include "core/routes/route.hpp"
#include "core/value/value.hpp"

namespace zu::core {

struct PriceRange {
  Usd low;
  Usd high;
  friend bool operator==(const PriceRange&, const PriceRange&) = default;
};

// The call's request (its with-values) picks the tier by the price's `by` setting and gives the units:
// `duration`, else `duration_s`, in seconds; the characters of `text`, else `max_chars`, in characters.
PriceRange route_units_price(const Route& route, const Value& request);
// The same once the tier name and the units are known. Past `max_units` only the high end is capped,
// and the low end never lies above it.
PriceRange route_call_price(const Route& route, std::optional<std::string_view> tier,
                            const std::optional<DecimalAmount>& units);

// Units a request carries past its route's `max_units`, and the member that gives them; none when the
// route has no such limit or the request keeps within it.
struct UnitsPastMax {
  std::string_view member;
  DecimalAmount units;
};
std::optional<UnitsPastMax> units_past_max(const Route& route, const Value& request);
// The decimal's text, without a trailing fraction of zeros ("30", "2.5").
std::string decimal_text(const DecimalAmount& amount);

}  // namespace zu::core
