/*
 * Turns the registry's route answer into a string the caller owns, and supplies a node host that
 * refuses each request with one shared message. The host's methods ignore their arguments and keep
 * no state, so they can be called in any order.
 */
#include "core/expand/type_lookup.hpp"

namespace zu::core {

namespace {

constexpr std::string_view kNoHost = "no node host runs for this plan";

}  // namespace

std::optional<std::string> RegistryLookup::route_for_capability(std::string_view capability) {
  auto route = registry_->route_for_capability(capability);
  if (!route) return std::nullopt;
  return std::string(*route);
}

std::expected<void, std::string> NoNodeHost::set_project(const std::filesystem::path&,
                                                         const std::vector<std::string>&) {
  return std::unexpected(std::string(kNoHost));
}

std::expected<DescribeAnswer, HostFailure> NoNodeHost::describe(const DescribeRequest&) {
  return std::unexpected(HostFailure{std::string(kNoHost), std::nullopt});
}

std::expected<BuildAnswer, HostFailure> NoNodeHost::build(const BuildRequest&) {
  return std::unexpected(HostFailure{std::string(kNoHost), std::nullopt});
}

}  // namespace zu::core
