#pragma once
// Whether the registry serves a route as its table entry writes it: an adapter is registered for its
// capability and provider, and that adapter takes its contract. What doctor and planning ask before any
// call is made; a call on a route that fails this is refused by its adapter before it is sent.

#include <string>

#include "core/routes/route.hpp"
#include "runtime/calls/adapter_registry.hpp"

namespace zu::providers {

struct RouteService {
  enum class Kind { Served, NoEntry, Refused };
  Kind kind = Kind::Served;
  std::string refusal;  // Refused: the adapter's words
  std::string named;    // Refused: the adapter the contract names, when that name alone is refused
};

RouteService route_service(const runtime::AdapterRegistry& registry, const core::Route& route);

}  // namespace zu::providers
