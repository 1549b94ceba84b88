#pragma once
// Two row makers of the doctor report: where each provider key was found, and which capability routes
// a workflow needs and whether this machine can serve them. Availability comes in as a function so the
// rows do not depend on how adapters, keys and tools are looked up.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/routes/route_table.hpp"
#include "providers/keys/provider_keys.hpp"
#include "runtime/protocol/verb_rows.hpp"

namespace zu::cli {

// Where each slot's key was found; a slot absent from the map is missing.
using KeySources = std::map<providers::KeySlot, providers::KeySource>;

// A row per provider of the table, in slot order: "key" in ten columns then "<VARIABLE> present
// (environment)|present (.env)|missing".
std::vector<std::string> provider_key_rows(const KeySources& sources);

// (capability, route or none when no route is bound) to the number of steps needing it; the map's
// order, capability then route with none first, is the rows' order.
using RouteNeeds = std::map<std::pair<std::string, std::optional<std::string>>, std::size_t>;
using RouteAvailabilityOf = std::function<runtime::RouteAvailability(const core::Route&)>;

struct RouteNeedRows {
  std::vector<std::string> rows;
  bool missing = false;  // some need cannot be served
};

RouteNeedRows route_needs(const RouteNeeds& needs, const core::RouteTable& table, const RouteAvailabilityOf& availability);

}  // namespace zu::cli
