/*
 * Builds short texts for command-line listings and messages from values the caller has already
 * worked out. The one with real choices is route_availability_text, which doctor_route_row puts at
 * the end of its row.
 */
#include "runtime/protocol/verb_rows.hpp"

#include <fmt/format.h>

namespace zu::runtime {

std::string format_two(std::string_view name, std::string_view message) { return fmt::format("{}: {}", name, message); }

std::string takes_row(std::string_view step_path, std::uint32_t take, std::optional<std::string_view> text) {
  if (text) return fmt::format("{}  take {}  {}", step_path, take, *text);
  return fmt::format("{}  take {}", step_path, take);
}

std::string deliver_element_name(std::optional<std::string_view> key, std::size_t position) {
  if (key) return std::string(*key);
  // The position is printed as given, with no offset: 0 becomes "0".
  return std::to_string(position);
}

std::string route_availability_text(const RouteAvailability& availability) {
  if (std::holds_alternative<RouteServable>(availability)) return "servable";
  if (const auto* none = std::get_if<RouteNoAdapter>(&availability)) {
    // The contract flag is tested before the name, so a name set without the flag is not shown:
    // false gives "no adapter", true with "x" gives "no adapter (x)".
    if (!none->contract) return "no adapter";
    return none->named.empty() ? std::string("no adapter for its contract") : fmt::format("no adapter ({})", none->named);
  }
  if (const auto* key = std::get_if<RouteNoKey>(&availability)) return fmt::format("no key ({})", key->variable);
  // Whatever is left must be RouteNotInstalled; a new alternative without a branch above would
  // make std::get throw.
  return fmt::format("not installed ({})", std::get<RouteNotInstalled>(availability).tool);
}

DoctorRow doctor_route_row(std::string_view route, std::string_view detail, const RouteAvailability& availability) {
  return {"route", fmt::format("{} {} {}", route, detail, route_availability_text(availability))};
}

}  // namespace zu::runtime
