/*
 * Builds a route table from JSON, stopping at the first fault with a text that says where it lies.
 * Control runs from the document or file function to read_route_table, then read_route_entry, then
 * read_price and the small member readers, with the dotted path growing on the way down. The inner
 * functions return plain strings; the two outermost ones turn them into errors of class Routes. A
 * table comes back only if every entry was accepted.
 */
#include "core/routes/route_reader.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/documents/document_validation.hpp"

namespace zu::core {
namespace {

using Refusal = std::unexpected<std::string>;

std::string non_finite_text(double x) {
  // NaN is tested first because every comparison with it is false, and it would otherwise come out
  // as `inf`.
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-inf" : "inf";
}

// The amount reader's reason alone; callers put the member's path in front only when it fails.
std::expected<Usd, std::string> signed_usd(const JsonValue& value) {
  if (value.is_number()) {
    const double x = value.number_as_double();
    if (!std::isfinite(x)) return Refusal(fmt::format("{} is not a number ZU can hold", non_finite_text(x)));
    // For -0.5 the amount reader sees 0.5 and the micros are negated afterwards, so the range
    // checks in read_price get a negative amount to compare.
    if (x < 0) {
      auto magnitude = usd_from_json(JsonValue::float_unchecked(-x));
      if (!magnitude) return Refusal(std::move(magnitude).error());
      return Usd{-magnitude->micros};
    }
  }
  return usd_from_json(value);
}

// Absence and failure stay apart: a missing member is a success holding an empty optional, so
// read_price can fall back to another member.
std::expected<std::optional<Usd>, std::string> read_optional_amount(const JsonObject& price, std::string_view q,
                                                                    std::string_view member) {
  const auto it = price.find(member);
  if (it == price.end()) return std::nullopt;
  auto amount = signed_usd(it->second);
  if (!amount) return Refusal(fmt::format("{}.{}: {}", q, member, amount.error()));
  return *amount;
}

// Tiers have no fallback, so both ends must be written out even where they are equal.
std::expected<Usd, std::string> read_tier_amount(const JsonValue& tier, std::string_view q, std::string_view name,
                                                 std::string_view member) {
  const JsonValue* value = tier.find(member);
  if (!value) return Refusal(fmt::format("{}.tiers.{}.{}: missing", q, name, member));
  auto amount = signed_usd(*value);
  if (!amount) return Refusal(fmt::format("{}.tiers.{}.{}: {}", q, name, member, amount.error()));
  return *amount;
}

std::expected<std::optional<std::uint32_t>, std::string> read_optional_count(const JsonObject& entry,
                                                                             std::string_view p,
                                                                             std::string_view member) {
  const auto it = entry.find(member);
  if (it == entry.end()) return std::nullopt;
  const JsonValue& v = it->second;
  // The upper bound is tested before the cast, which would otherwise wrap: 4294967297 would become
  // 1. Zero is refused too, so a count that is present is at least 1.
  if (v.is_u64() && v.as_u64() >= 1 && v.as_u64() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v.as_u64());
  return Refusal(fmt::format("{}.{}: not a whole number of at least 1", p, member));
}

std::expected<std::string, std::string> required_text(const JsonObject& entry, std::string_view p,
                                                      std::string_view member) {
  const auto it = entry.find(member);
  if (it == entry.end() || !it->second.is_text())
    return Refusal(fmt::format("{}.{}: missing, or not text", p, member));
  return it->second.as_text();
}

// The members are read first and the rules between them checked afterwards, since range, unit and
// tiers can only be judged together.
std::expected<RoutePrice, std::string> read_price(const JsonValue& value, std::string_view q) {
  if (!value.is_object()) return Refusal(fmt::format("{}: not an object", q));
  const JsonObject& price = value.as_object();

  ZU_TRY(usd, read_optional_amount(price, q, "usd"));
  ZU_TRY(low_usd, read_optional_amount(price, q, "low_usd"));
  ZU_TRY(high_usd, read_optional_amount(price, q, "high_usd"));

  RoutePrice out;
  if (const JsonValue* unit = value.find("unit")) {
    const std::string_view text = unit->is_text() ? std::string_view(unit->as_text()) : std::string_view();
    if (unit->is_text() && text == "call")
      out.unit = PriceUnit::Call;
    else if (unit->is_text() && text == "second")
      out.unit = PriceUnit::Second;
    else if (unit->is_text() && text == "1k_chars")
      out.unit = PriceUnit::ThousandChars;
    else
      return Refusal(fmt::format("{}.unit: not call, second or 1k_chars", q));
  }
  std::optional<double> max_units;
  if (const JsonValue* m = value.find("max_units")) {
    if (!m->is_number()) return Refusal(fmt::format("{}.max_units: not a number", q));
    max_units = m->number_as_double();
  }
  if (const JsonValue* by = value.find("by")) {
    if (!by->is_text()) return Refusal(fmt::format("{}.by: not text", q));
    out.by = by->as_text();
  }
  if (const JsonValue* tiers = value.find("tiers")) {
    if (!tiers->is_object()) return Refusal(fmt::format("{}.tiers: not an object", q));
    out.tiers.reserve(tiers->as_object().size());
    for (const auto& [name, tier] : tiers->as_object()) {
      ZU_TRY(low, read_tier_amount(tier, q, name, "low_usd"));
      ZU_TRY(high, read_tier_amount(tier, q, name, "high_usd"));
      out.tiers.insert_or_assign(name, PriceTier{low, high});
    }
  }

  // `usd` fills whichever end is not given: `usd` 0.5 with `high_usd` 0.8 makes 0.5 to 0.8. With
  // `low_usd` 0.2 alone the high end falls to 0 and the next check refuses it; with none of the
  // three the price is 0 to 0.
  out.low = low_usd.value_or(usd.value_or(Usd{0}));
  out.high = high_usd.value_or(usd.value_or(Usd{0}));
  if (out.low < Usd{0} || out.high < out.low)
    return Refusal(fmt::format("{}: a price is a non-negative range, low to high", q));
  // The negated `> 0` refuses an absent, zero, negative or NaN value alike. route_call_price needs
  // this limit to bound a request whose length is unknown.
  if (out.unit != PriceUnit::Call && !(max_units && *max_units > 0))
    return Refusal(fmt::format("{}: a length-priced route declares the most units one call carries", q));
  // An empty `tiers` object counts as no tiers, so it is refused with `by` and passes without it.
  if (out.by.has_value() != !out.tiers.empty())
    return Refusal(fmt::format("{}: a tiered price names the setting it is priced by, and its tiers", q));
  // Ends may touch: in a range of 1 to 5, tiers 1 to 2 and 5 to 5 pass, while 4 to 6 does not. The
  // route's own range therefore covers the price whichever tier is picked.
  for (const auto& [name, tier] : out.tiers) {
    if (tier.low < out.low || tier.high < tier.low || out.high < tier.high)
      return Refusal(fmt::format("{}: price tier {} lies outside the route's range", q, name));
  }
  if (max_units) out.max_units = decimal_from_f64(*max_units);
  return out;
}

}  // namespace

std::expected<Usd, std::string> read_signed_usd(const JsonValue& value, std::string_view path) {
  auto amount = signed_usd(value);
  if (!amount) return Refusal(fmt::format("{}: {}", path, amount.error()));
  return *amount;
}

// Members are checked in the order below, so an entry with several faults reports the first of
// them.
std::expected<Route, std::string> read_route_entry(const JsonValue& entry, std::string_view p) {
  if (!entry.is_object()) return Refusal(fmt::format("{}: not an object", p));
  const JsonObject& members = entry.as_object();
  Route route;
  ZU_TRY(capability, required_text(members, p, "capability"));
  ZU_TRY(text, required_text(members, p, "route"));
  auto name = split_route(text);
  if (!name) return Refusal(fmt::format("{}.route: {}", p, name.error()));
  route.capability = std::move(capability);
  route.model = std::move(name->model);
  route.provider = std::move(name->provider);

  const JsonValue* price = entry.find("price");
  if (!price) return Refusal(fmt::format("{}.price: missing", p));
  ZU_TRY(read, read_price(*price, fmt::format("{}.price", p)));
  route.price = std::move(read);

  if (const JsonValue* features = entry.find("features")) {
    // all_of holds for an empty list, so `[]` is accepted; a feature listed twice is kept once
    // because the target is a set.
    const bool texts = features->is_list() && std::all_of(features->as_list().begin(), features->as_list().end(),
                                                          [](const JsonValue& f) { return f.is_text(); });
    if (!texts) return Refusal(fmt::format("{}.features: not a list of text", p));
    for (const auto& f : features->as_list()) route.features.insert(f.as_text());
  }
  if (const JsonValue* contract = entry.find("contract")) {
    if (!contract->is_object()) return Refusal(fmt::format("{}.contract: not an object", p));
    // Kept whole because it enters route_digest; without the member the route keeps its empty
    // object.
    route.contract = *contract;
  }
  ZU_TRY(pictures, read_optional_count(members, p, "max_input_pictures"));
  ZU_TRY(concurrency, read_optional_count(members, p, "concurrency"));
  ZU_TRY(rpm, read_optional_count(members, p, "requests_per_minute"));
  route.max_input_pictures = pictures;
  route.concurrency = concurrency;
  route.requests_per_minute = rpm;
  return route;
}

std::expected<RouteTable, std::string> read_route_table(const JsonValue& document) {
  RouteTable table;
  const JsonValue* routes = document.find("routes");
  // A document without `routes` is no fault and yields an empty table.
  if (!routes) return table;
  if (!routes->is_list()) return Refusal("routes: not a list");
  const JsonList& entries = routes->as_list();
  // Every entry is read before any is keyed, so a malformed entry is reported before a repeated one.
  std::vector<Route> read;
  read.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto route = read_route_entry(entries[i], fmt::format("routes.{}", i));
    if (!route) return Refusal(std::move(route).error());
    read.push_back(std::move(*route));
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    // Both texts are copied out first, because insert_new takes the route by value and read[i] is
    // moved from even when the key turns out to be taken.
    const std::string text = format_route(read[i]);
    const std::string capability = read[i].capability;
    if (!table.insert_new(std::move(read[i])))
      return Refusal(fmt::format("routes.{}: {} is declared twice for {}", i, text, capability));
  }
  return table;
}

Result<RouteTable> route_table_from_document(const JsonValue& document, std::string_view name) {
  ZU_TRY_VOID(validate_document(DocumentKind::Routes, document, name));
  auto table = read_route_table(document);
  if (!table) return fail(ErrorClass::Routes, fmt::format("{}: {}", name, table.error()));
  return std::move(*table);
}

// Differs from route_table_from_document in where the document comes from; a change to how
// refusals are wrapped belongs in both.
Result<RouteTable> read_route_table_file(const std::filesystem::path& path, std::string_view label) {
  ZU_TRY(document, read_checked_document(path, label, DocumentKind::Routes));
  auto table = read_route_table(document);
  if (!table) return fail(ErrorClass::Routes, fmt::format("{}: {}", label, table.error()));
  return std::move(*table);
}

}  // namespace zu::core
