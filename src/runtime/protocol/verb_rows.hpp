#pragma once
// Small texts of command-line verbs and of the value hand-off that live beside the protocol: joined
// messages, rows of the takes and doctor listings, the names of delivered collection elements, and the
// pruning of named entries.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace zu::runtime {

// "<name>: <message>"
std::string format_two(std::string_view name, std::string_view message);

// "<step path>  take <n>", then "  <text>" when there is one.
std::string takes_row(std::string_view step_path, std::uint32_t take, std::optional<std::string_view> text);

// An element of a delivered keyed collection is named by its key, else by its position among all
// elements (keyed ones counted too), in decimal.
std::string deliver_element_name(std::optional<std::string_view> key, std::size_t position);

// Whether a route can serve, as the doctor verb shows it.
struct RouteServable {};
struct RouteNoAdapter {
  bool contract = false;  // an adapter is registered, but not under the route's contract
  std::string named;      // the adapter the contract names, when it names one
};
struct RouteNoKey {
  std::string variable;  // the key's environment variable
};
struct RouteNotInstalled {
  std::string tool;
};
using RouteAvailability = std::variant<RouteServable, RouteNoAdapter, RouteNoKey, RouteNotInstalled>;

// "servable", "no adapter" ("no adapter (<named>)" or "no adapter for its contract" where an adapter
// refuses the route's contract), "no key (<NAME>)" or "not installed (<tool>)".
std::string route_availability_text(const RouteAvailability& availability);

struct DoctorRow {
  std::string label;
  std::string value;
};
// The label "route"; the value the route, the entry's second text and its availability, joined by
// single blanks.
DoctorRow doctor_route_row(std::string_view route, std::string_view detail, const RouteAvailability& availability);

// Keeps, in their order, the entries whose name (their first element) differs byte for byte from `name`.
template <typename Entry>
void drop_matching_entries(std::vector<Entry>& entries, std::string_view name) {
  std::erase_if(entries, [&](const Entry& e) { return std::string_view(std::get<0>(e)) == name; });
}

}  // namespace zu::runtime
