#pragma once
// Planning's question whether a route is served, answered by the program's adapters: a registry of
// every adapter over a setup that sends nothing, built when the first route is asked about.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/routes/route_serving.hpp"
#include "providers/registry/provider_registry.hpp"

namespace zu::cli {

class AdapterRouteServing final : public core::RouteServing {
 public:
  // "no adapter <named> serves <capability> on <route>" where the contract names an adapter the
  // provider does not have, "no adapter serves <capability> on <route>" where the provider has none
  // for the capability, else the adapter's own refusal.
  std::optional<std::string> refusal(const core::Route& route) const override;

 private:
  mutable std::shared_ptr<const providers::ProviderRegistry> registry_;
  mutable std::set<std::string, std::less<>> providers_;     // those with an adapter
  mutable std::set<std::string, std::less<>> capabilities_;  // those with an adapter
};

}  // namespace zu::cli
