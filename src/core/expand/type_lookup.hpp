#pragma once
// What expansion asks of the node registry: the resolution of a step's `uses` text, the file references
// of a project path and of a group input, and the project's default route of a capability. A small
// interface so that tests substitute fakes; planning runs over the plan's registry and its node host.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/project/node_host_ops.hpp"
#include "core/registry/node_registry.hpp"
#include "core/value/value.hpp"

namespace zu::core {

class NodeTypeLookup {
 public:
  virtual ~NodeTypeLookup() = default;
  // May block while a node host describes a project module.
  virtual UsesResolution resolve_uses(std::string_view uses) = 0;
  // A FileRef, or the reader's refusal text (the caller words the problem).
  virtual std::expected<FileRef, std::string> project_file_ref(std::string_view text) = 0;
  // The file of a group input: a path relative to the project, of the declared kind when its name
  // does not tell. A FileRef, or the finished refusal.
  virtual std::expected<FileRef, std::string> input_file_ref(std::string_view text, std::string_view kind) = 0;
  virtual std::optional<std::string> route_for_capability(std::string_view capability) = 0;
};

// The registry of one plan with the node host that describes its project modules. Only project node
// types whose module was not described before reach the host.
class RegistryLookup : public NodeTypeLookup {
 public:
  RegistryLookup(NodeRegistry& registry, NodeHostOps& host) : registry_(&registry), host_(&host) {}
  UsesResolution resolve_uses(std::string_view uses) override { return registry_->resolve_uses(uses, *host_); }
  std::expected<FileRef, std::string> project_file_ref(std::string_view text) override {
    return registry_->project_file_ref(text);
  }
  std::expected<FileRef, std::string> input_file_ref(std::string_view text, std::string_view kind) override {
    return registry_->input_file_ref(text, kind);
  }
  std::optional<std::string> route_for_capability(std::string_view capability) override;

 private:
  NodeRegistry* registry_;
  NodeHostOps* host_;
};

// A node host that runs nothing: planning with built-in node types alone (benchmarks, tests). Every
// request fails with one message.
class NoNodeHost : public NodeHostOps {
 public:
  std::expected<void, std::string> set_project(const std::filesystem::path& root,
                                               const std::vector<std::string>& sources) override;
  std::expected<DescribeAnswer, HostFailure> describe(const DescribeRequest& request) override;
  std::expected<BuildAnswer, HostFailure> build(const BuildRequest& request) override;
};

}  // namespace zu::core
