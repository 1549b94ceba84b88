#pragma once
// One route-table entry: which <model>@<provider> serves a capability, what one call costs, what it
// supports, how it is paced, and the contract settings that enter its identity.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tsl/ordered_map.h>

#include "core/json/json.hpp"
#include "core/money/decimal_amount.hpp"
#include "core/money/money.hpp"

namespace zu::core {

// What a price is per.
enum class PriceUnit : std::uint8_t { Call, Second, ThousandChars };

struct PriceTier {
  Usd low;
  Usd high;
  friend bool operator==(const PriceTier&, const PriceTier&) = default;
};

using PriceTiers = tsl::ordered_map<std::string, PriceTier, JsonKeyHash, JsonKeyEqual,
                                    std::allocator<std::pair<std::string, PriceTier>>,
                                    std::vector<std::pair<std::string, PriceTier>>>;

// A read price keeps 0 <= low <= high, every tier inside that range, `by` exactly when there are
// tiers, and `max_units` above 0 for a unit other than Call.
struct RoutePrice {
  Usd low;
  Usd high;
  PriceUnit unit = PriceUnit::Call;
  std::optional<DecimalAmount> max_units;  // the most units one call carries
  std::optional<std::string> by;           // the request setting whose text picks a tier
  PriceTiers tiers;                        // in document order
};

struct Route {
  std::string capability;
  std::string model;     // before the route text's last "@"
  std::string provider;  // after it
  RoutePrice price;
  std::set<std::string, std::less<>> features;
  std::optional<std::uint32_t> max_input_pictures;
  std::optional<std::uint32_t> concurrency;
  std::optional<std::uint32_t> requests_per_minute;
  JsonValue contract = JsonValue(JsonObject{});  // as written; an empty object when absent
};

struct RouteName {
  std::string model;
  std::string provider;
};

// Splits at the last "@"; "a route is model@provider, not <quoted text>" when either side is empty.
std::expected<RouteName, std::string> split_route(std::string_view text);
// "<model>@<provider>"
std::string format_route(const Route& route);
// The digest of {kind: "zu-route-v1", capability, model, provider, contract}: price, features, pacing
// and the picture limit stay out of a route's identity.
std::string route_digest(const Route& route);

}  // namespace zu::core
