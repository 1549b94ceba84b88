#pragma once
// The node-host operations planning is handed for a target's project. This build starts no node host:
// what needs one (describing a project's node modules, running a builder) is refused in words, and
// everything that needs only the built-in catalog plans as usual.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/project/node_host_ops.hpp"

namespace zu::cli {

inline constexpr const char* kHostHasNoProject = "the node host has no project: open one before describe or build";
inline constexpr const char* kNoNodeHosts = "node hosts are not available in this build";

class PlanningHost final : public core::NodeHostOps {
 public:
  explicit PlanningHost(std::optional<std::filesystem::path> project_root) : root_(std::move(project_root)) {}

  std::expected<void, std::string> set_project(const std::filesystem::path& root,
                                               const std::vector<std::string>& sources) override;
  std::expected<core::DescribeAnswer, core::HostFailure> describe(const core::DescribeRequest& request) override;
  std::expected<core::BuildAnswer, core::HostFailure> build(const core::BuildRequest& request) override;

  const std::optional<std::filesystem::path>& project_root() const { return root_; }

 private:
  core::HostFailure refusal() const;

  std::optional<std::filesystem::path> root_;
  std::vector<std::string> sources_;
};

}  // namespace zu::cli
