// Route tables from YAML text: whatever the reader accepts keeps the price invariants, every key finds
// its own route, and pricing any request never fails.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/routes/route_price.hpp"
#include "core/routes/route_reader.hpp"
#include "core/yaml/loader.hpp"

using namespace zu::core;

namespace {

void check(const RouteTable& table, const Value& request) {
  for (const auto& [key, route] : table) {
    const RoutePrice& p = route.price;
    if (p.low < Usd{0} || p.high < p.low) std::abort();
    if (p.by.has_value() == p.tiers.empty()) std::abort();
    for (const auto& [name, tier] : p.tiers)
      if (tier.low < p.low || tier.high < tier.low || p.high < tier.high) std::abort();
    if (p.unit != PriceUnit::Call && (!p.max_units || p.max_units->mantissa <= 0)) std::abort();
    const auto found = find_route_entry(table, key.capability, key.route);
    if (!found || *found != &route) std::abort();
    (void)route_units_price(route, request);
    (void)route_digest(route);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = load_yaml(text, "fuzz");
  if (!document) return 0;
  // The first member of the document, when it is an object, doubles as a request to price.
  Value request;
  if (document->is_object() && !document->as_object().empty())
    request = value_from_json(document->as_object().begin()->second);
  if (auto table = read_route_table(*document)) check(*table, request);
  if (auto table = route_table_from_document(*document, "fuzz")) check(*table, request);
  return 0;
}
