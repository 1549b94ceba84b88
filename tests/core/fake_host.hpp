#pragma once
// A node host for planning tests: remembers every request, answers builds with a set answer and
// describes modules from a table of prepared descriptions, so a test can count what was asked.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/project/node_host_ops.hpp"

namespace zu::core::testing {

class FakeHost : public NodeHostOps {
 public:
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> projects;
  std::vector<BuildRequest> builds;
  std::vector<DescribeRequest> describes;
  std::optional<std::string> refuse_project;
  std::expected<BuildAnswer, HostFailure> answer = std::unexpected(HostFailure{"no answer set", std::nullopt});
  // Module path to its description; a module without one is left out of the answer.
  std::map<std::string, ModuleDescription> modules;
  // When set, every describe fails with it.
  std::optional<HostFailure> describe_failure;

  std::expected<void, std::string> set_project(const std::filesystem::path& root,
                                               const std::vector<std::string>& sources) override {
    projects.emplace_back(root, sources);
    if (refuse_project) return std::unexpected(*refuse_project);
    return {};
  }
  std::expected<DescribeAnswer, HostFailure> describe(const DescribeRequest& request) override {
    describes.push_back(request);
    if (describe_failure) return std::unexpected(*describe_failure);
    DescribeAnswer out;
    for (const auto& target : request.targets)
      if (auto it = modules.find(target.path); it != modules.end()) out.modules.push_back(it->second);
    return out;
  }
  std::expected<BuildAnswer, HostFailure> build(const BuildRequest& request) override {
    builds.push_back(request);
    return answer;
  }

  // The number of modules asked for over every describe so far.
  std::size_t modules_asked() const {
    std::size_t n = 0;
    for (const auto& d : describes) n += d.targets.size();
    return n;
  }
};

}  // namespace zu::core::testing
