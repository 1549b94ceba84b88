#pragma once
// The routes a plan may use, keyed by (capability, route text), in the order the keys first appeared;
// and the lookups planning, the run verbs and the nodes verb make in it.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/routes/route.hpp"

namespace zu::core {

struct RouteKey {
  std::string capability;
  std::string route;  // "<model>@<provider>" as written
};

struct RouteKeyView {
  std::string_view capability;
  std::string_view route;
};

struct RouteKeyHash {
  using is_transparent = void;
  std::size_t operator()(const RouteKeyView& k) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(k.capability);
    return a ^ (std::hash<std::string_view>{}(k.route) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
  std::size_t operator()(const RouteKey& k) const noexcept { return (*this)(RouteKeyView{k.capability, k.route}); }
};

struct RouteKeyEqual {
  using is_transparent = void;
  static RouteKeyView view(const RouteKey& k) { return {k.capability, k.route}; }
  static RouteKeyView view(const RouteKeyView& k) { return k; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    const RouteKeyView x = view(a), y = view(b);
    return x.capability == y.capability && x.route == y.route;
  }
};

class RouteTable {
 public:
  using Map = tsl::ordered_map<RouteKey, Route, RouteKeyHash, RouteKeyEqual, std::allocator<std::pair<RouteKey, Route>>,
                               std::vector<std::pair<RouteKey, Route>>>;

  // A key already present keeps its position and takes the new route; a new key goes to the end.
  void put(Route route);
  // False, and nothing changes, when the key is already present.
  bool insert_new(Route route);
  const Route* find(std::string_view capability, std::string_view route) const;
  // The routes in table order, moved out; the table is left empty.
  std::vector<Route> take_routes();

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // (key, route) pairs in table order.
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

// Every route of the second table into the first, in order, by RouteTable::put.
void merge_route_table(RouteTable& table, RouteTable&& more);
void merge_route_entries(RouteTable& table, std::vector<Route> entries);
// The routes of one capability (byte for byte), sorted by route text in byte order.
std::vector<const Route*> routes_of_capability(const RouteTable& table, std::string_view capability);
// Their route texts, in the same order.
std::vector<std::string> routes_for_capability(const RouteTable& table, std::string_view capability);
// The entry for (capability, route text): split_route's refusal before any lookup, else
// "no route <route> serves <capability> (known routes: <a, b>|none)".
std::expected<const Route*, std::string> find_route_entry(const RouteTable& table, std::string_view capability,
                                                          std::string_view route);

}  // namespace zu::core
