// Whether the program's adapters serve a route as its table writes it: every carried route is served,
// a contract that names another adapter is refused with that name, and a pair with no entry has none.

#include <gtest/gtest.h>

#include "core/builtins/builtin_routes.hpp"
#include "core/json/json.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/setup/build_registry.hpp"

namespace zu::providers {
namespace {

core::Route route_of(std::string capability, std::string model, std::string provider, std::string_view contract) {
  core::Route route;
  route.capability = std::move(capability);
  route.model = std::move(model);
  route.provider = std::move(provider);
  route.contract = *core::parse_json(contract);
  return route;
}

TEST(RouteService, EveryCarriedRouteIsServedAndAnotherAdapterIsNamed) {
  auto registry = build_provider_registry(offline_provider_setup({}));
  auto table = core::builtin_route_table();
  ASSERT_TRUE(table) << table.error();
  ASSERT_GT(table->size(), 20u);
  for (const auto& [key, route] : *table) {
    const std::string id = core::format_route(route);
    EXPECT_EQ(route_service(*registry, route).kind, RouteService::Kind::Served) << route.capability << " " << id;
    core::Route other = route;
    other.contract.as_object().insert_or_assign("adapter", "no-such-adapter-xyz");
    const RouteService refused = route_service(*registry, other);
    EXPECT_EQ(refused.kind, RouteService::Kind::Refused) << route.capability << " " << id;
    EXPECT_EQ(refused.named, "no-such-adapter-xyz") << route.capability << " " << id;
  }
}

TEST(RouteService, ARouteTheCarriedTableLacks) {
  auto registry = build_provider_registry(offline_provider_setup({}));
  EXPECT_EQ(route_service(*registry, route_of("background.remove", "birefnet", "fal", R"({"adapter": "fal-run-birefnet"})")).kind,
            RouteService::Kind::Served);
  // The adapter is there, but the contract asks for another version of its behaviour: no name is missing.
  const RouteService behaviour = route_service(
      *registry, route_of("image.generate", "m", "openai", R"({"adapter": "zu-openai-image-v1", "adapter_behavior": "9"})"));
  EXPECT_EQ(behaviour.kind, RouteService::Kind::Refused);
  EXPECT_EQ(behaviour.named, "");
  EXPECT_FALSE(behaviour.refusal.empty());
  EXPECT_EQ(route_service(*registry, route_of("background.remove", "birefnet", "openai", "{}")).kind,
            RouteService::Kind::NoEntry);
  EXPECT_EQ(route_service(*registry, route_of("vision.review", "m", "nq", R"({"adapter": "nq-vision-review"})")).kind,
            RouteService::Kind::NoEntry);
}

}  // namespace
}  // namespace zu::providers
