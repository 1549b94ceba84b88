#pragma once
// The price of one call on a route: the whole range, a tier's range, or, for a route priced by
// seconds or thousands of characters, the range times the units the request carries. What the
// request leaves out or leaves unusable prices at the route's worst case; nothing here fails.

#include <optional>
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
// The same once the tier name and the units are known.
PriceRange route_call_price(const Route& route, std::optional<std::string_view> tier,
                            const std::optional<DecimalAmount>& units);

}  // namespace zu::core
