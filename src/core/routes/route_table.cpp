/*
 * Stores routes under their capability and route text and answers lookups among them. put and
 * insert_new are the two ways in: the first replaces an existing entry, the second leaves it
 * alone. Both build the key from the route itself, so key and route agree. Route pointers handed
 * out by the lookups point into the table and may dangle once a new key is added or the table is
 * emptied.
 */
#include "core/routes/route_table.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zu::core {

void RouteTable::put(Route route) {
  // The key takes its own copies here, before the next line moves the route away.
  RouteKey key{route.capability, format_route(route)};
  map_.insert_or_assign(std::move(key), std::move(route));
}

bool RouteTable::insert_new(Route route) {
  RouteKey key{route.capability, format_route(route)};
  return map_.try_emplace(std::move(key), std::move(route)).second;
}

const Route* RouteTable::find(std::string_view capability, std::string_view route) const {
  const auto it = map_.find(RouteKeyView{capability, route});
  return it == map_.end() ? nullptr : &it->second;
}

std::vector<Route> RouteTable::take_routes() {
  std::vector<Route> routes;
  routes.reserve(map_.size());
  // The map's iterators dereference to const pairs, so it.value() is needed for a real move
  // instead of a copy.
  for (auto it = map_.begin(); it != map_.end(); ++it) routes.push_back(std::move(it.value()));
  map_.clear();
  return routes;
}

void merge_route_table(RouteTable& table, RouteTable&& more) { merge_route_entries(table, more.take_routes()); }

// Merging b and c into a table of a and b gives a, the new b, then c.
void merge_route_entries(RouteTable& table, std::vector<Route> entries) {
  for (auto& route : entries) table.put(std::move(route));
}

std::vector<const Route*> routes_of_capability(const RouteTable& table, std::string_view capability) {
  std::vector<std::pair<std::string_view, const Route*>> found;
  for (const auto& [key, route] : table)
    if (key.capability == capability) found.emplace_back(key.route, &route);
  // Route texts are unique within one capability, so no ties arise and an unstable sort still
  // gives a fixed order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Route*> routes;
  routes.reserve(found.size());
  for (const auto& [text, route] : found) routes.push_back(route);
  return routes;
}

std::vector<std::string> routes_for_capability(const RouteTable& table, std::string_view capability) {
  std::vector<std::string> texts;
  for (const Route* route : routes_of_capability(table, capability)) texts.push_back(format_route(*route));
  return texts;
}

std::expected<const Route*, std::string> find_route_entry(const RouteTable& table, std::string_view capability,
                                                          std::string_view route) {
  if (auto name = split_route(route); !name) return std::unexpected(std::move(name).error());
  if (const Route* found = table.find(capability, route)) return found;
  // The alternatives are gathered only after the lookup has failed, since they serve the message
  // alone.
  const auto known = routes_for_capability(table, capability);
  return std::unexpected(fmt::format("no route {} serves {} (known routes: {})", route, capability,
                                     known.empty() ? std::string("none") : fmt::format("{}", fmt::join(known, ", "))));
}

}  // namespace zu::core
