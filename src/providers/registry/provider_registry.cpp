/*
 * Keeps the adapter entries in an insertion-ordered hash map, finds them by string views without
 * building an owned key, and closes the registered resources. The route check works on the
 * abstract registry interface: it looks up the entry, then asks it about the call built from the
 * route.
 */
#include "providers/registry/provider_registry.hpp"

#include <functional>

namespace zu::providers {

// Owned keys and views both hash through here, so equal names give equal hashes, which lookup by
// view depends on.
std::size_t RegistryKeyHash::operator()(RegistryKeyView key) const noexcept {
  const std::size_t a = std::hash<std::string_view>{}(key.capability);
  const std::size_t b = std::hash<std::string_view>{}(key.provider);
  // The mixing makes the order of the names count; a plain a ^ b would give zero for every pair of
  // equal names.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

const runtime::RegistryEntry* ProviderRegistry::get(std::string_view capability, std::string_view provider) const {
  // The returned pointer refers to storage inside the map, so registering another pair later may
  // invalidate it.
  auto it = entries_.find(RegistryKeyView{capability, provider});
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> ProviderRegistry::own_plan_providers() const {
  std::vector<std::string> names;
  for (const auto& [key, entry] : entries_) {
    if (!runtime::entry_billed_by_plan(entry)) continue;
    bool seen = false;
    // A provider billed by plan under two capabilities is listed once, at the place of its first
    // such entry.
    for (const std::string& name : names) seen = seen || name == key.provider;
    if (!seen) names.push_back(key.provider);
  }
  return names;
}

boost::asio::awaitable<bool> ProviderRegistry::close() const { return close_providers(*this); }

void ProviderRegistry::register_adapter(std::string_view capability, std::string_view provider,
                                        runtime::RegistryEntry entry) {
  // The map's iterators expose values as const, so replacing one in place goes through value().
  if (auto it = entries_.find(RegistryKeyView{capability, provider}); it != entries_.end())
    it.value() = std::move(entry);
  else
    entries_.emplace(RegistryKey{std::string(capability), std::string(provider)}, std::move(entry));
}

std::shared_ptr<const ProviderRegistry> new_provider_registry() { return std::make_shared<const ProviderRegistry>(); }

// The registry is taken by reference and read when the coroutine first runs, so it must still
// exist then.
boost::asio::awaitable<bool> close_providers(const ProviderRegistry& registry) {
  // A copy of the handles, so the list may go while the closes run.
  const std::vector<std::shared_ptr<ProviderCloser>> closers = registry.closers();
  bool clean = true;
  // The await stands on the left of && so that an earlier failure cannot short-circuit the
  // remaining closes.
  for (const std::shared_ptr<ProviderCloser>& closer : closers) clean = (co_await closer->close()) && clean;
  co_return clean;
}

RouteService route_service(const runtime::AdapterRegistry& registry, const core::Route& route) {
  const runtime::RegistryEntry* entry = registry.get(route.capability, route.provider);
  if (entry == nullptr) return {RouteService::Kind::NoEntry, {}, {}};
  auto refusal = runtime::entry_route_refusal(*entry, runtime::route_call(route.capability, route));
  if (!refusal) return {};
  RouteService refused{RouteService::Kind::Refused, std::move(*refusal), {}};
  // The adapter the contract names is what is missing when the contract passes without the name.
  if (const core::JsonValue* named = route.contract.find("adapter"); named != nullptr && named->is_text()) {
    // The trial runs on a copy, leaving the caller's route untouched. If the contract is still
    // refused without its adapter name, something else is wrong too, and named stays empty.
    core::Route unnamed = route;
    unnamed.contract.as_object().erase("adapter");
    if (!runtime::entry_route_refusal(*entry, runtime::route_call(route.capability, unnamed)))
      refused.named = named->as_text();
  }
  return refused;
}

}  // namespace zu::providers
