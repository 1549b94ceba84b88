/*
 * Answers planning's host operations without a host: set_project records its arguments and
 * succeeds, while describe and build ignore the request and return one shared refusal.
 */
#include "cli/engine/planning_host.hpp"

namespace zu::cli {

std::expected<void, std::string> PlanningHost::set_project(const std::filesystem::path& root,
                                                           const std::vector<std::string>& sources) {
  root_ = root;
  sources_ = sources;
  return {};
}

core::HostFailure PlanningHost::refusal() const {
  // A root from either the constructor or set_project selects the second wording.
  return core::HostFailure{root_ ? kNoNodeHosts : kHostHasNoProject, std::nullopt};
}

std::expected<core::DescribeAnswer, core::HostFailure> PlanningHost::describe(const core::DescribeRequest&) {
  return std::unexpected(refusal());
}

std::expected<core::BuildAnswer, core::HostFailure> PlanningHost::build(const core::BuildRequest&) {
  return std::unexpected(refusal());
}

}  // namespace zu::cli
