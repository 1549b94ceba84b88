#pragma once
// The resolver of one plan's `uses` texts: built-in types from the catalog, project node types from
// the descriptions a node host gives of the project's Python modules (checked against the lock), and
// other workflow files. Everything resolved is cached for the life of the registry, so each module
// is described once and each workflow read once; refusals are not cached.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/builtins/catalog.hpp"
#include "core/project/lock_file.hpp"
#include "core/project/node_host_ops.hpp"
#include "core/project/project_file.hpp"
#include "core/project/workflow_document.hpp"
#include "core/registry/source_digests.hpp"
#include "core/spec/node_spec.hpp"
#include "core/value/value.hpp"

namespace zu::core {

struct BuiltinOrigin {
  std::string name;
  std::uint32_t major = 0;
  friend bool operator==(const BuiltinOrigin&, const BuiltinOrigin&) = default;
};
struct ProjectOrigin {
  std::string module;  // POSIX, relative to the project root, no leading ./
  std::string attribute;
  friend bool operator==(const ProjectOrigin&, const ProjectOrigin&) = default;
};
using NodeTypeOrigin = std::variant<BuiltinOrigin, ProjectOrigin>;

// One resolved node type, shared read-only by every step that uses it.
struct NodeType {
  std::optional<SourceDigests> source;  // none for a built-in type
  std::string uses;                     // exactly as the step wrote it
  // zu/image.resize@1.1 for a built-in; <path>#<attr>@<version> or <path>#<attr>@source:<digest>.
  std::string identity;
  NodeTypeOrigin origin;
  // Set when a versioned project type's source no longer matches its lock entry; the planner
  // reports it where the type is used.
  std::optional<std::string> lock_problem;
  std::shared_ptr<const NodeSpec> spec;
  BodyKind body = BodyKind::None;
};

// The `uses` text is wrong, or names something that does not exist or cannot be used.
struct UsesRefused {
  std::string message;
};

// What a `uses` text resolves to: a node type, another workflow, a refusal of the text, or a failure
// outside it (the node host, a workflow file that does not load).
using UsesResolution = std::variant<std::shared_ptr<const NodeType>, std::shared_ptr<const LoadedWorkflow>,
                                    UsesRefused, ErrorRecord>;

class NodeRegistry {
 public:
  // The lock pass gives an empty lock and no routes, so that no source is refused.
  NodeRegistry(std::filesystem::path root, std::vector<std::string> sources, LockMap lock,
               DefaultRouteMap capability_routes);

  const std::filesystem::path& root() const { return root_; }
  const std::vector<std::string>& sources() const { return sources_; }
  const LockMap& lock() const { return lock_; }

  // Only project node types whose module was not described before reach the host.
  UsesResolution resolve_uses(std::string_view text, NodeHostOps& host);
  // The module's description, asked of the host once per module path; an answer without the module
  // is a failure and is not cached.
  std::expected<ModuleDescription, HostFailure> describe_module(const std::string& module, NodeHostOps& host);
  // The digests of a module's closure files and of declared resources, or a refusal text.
  std::expected<SourceDigests, std::string> source_digests(const std::vector<ClosureEntry>& closure,
                                                           const std::vector<std::string>& resources) const;
  // The digests of one declared type of a module described elsewhere; its declaration is not checked.
  std::expected<SourceDigests, std::string> declared_type_source_digests(const ModuleDescription& module,
                                                                         std::string_view attribute) const;
  // The default route of a capability, by exact name; none without one.
  std::optional<std::string_view> route_for_capability(std::string_view capability) const;
  std::shared_ptr<const NodeType> builtin_node_type(const BuiltinType& element);

  // The file references of step arguments and group inputs: a FileRef, or a refusal text. Each file
  // is read once per registry, under any path that normalises the same.
  std::expected<FileRef, std::string> project_file_ref(std::string_view text);
  std::expected<FileRef, std::string> input_file_ref(std::string_view text, std::string_view fallback_kind);

 private:
  UsesResolution resolve_project_node(std::string_view text, const std::string& file, const std::string& attr,
                                      NodeHostOps& host);
  UsesResolution resolve_workflow(std::string_view text, const std::string& file);

  std::filesystem::path root_;
  std::vector<std::string> sources_;
  DefaultRouteMap capability_routes_;
  template <typename V>
  using Cache = std::unordered_map<std::string, V, JsonKeyHash, std::equal_to<>>;
  Cache<ModuleDescription> describe_cache_;           // by module path, failed modules too
  Cache<std::shared_ptr<const NodeType>> type_cache_;  // by the exact `uses` text
  Cache<std::shared_ptr<const LoadedWorkflow>> workflow_cache_;  // by normalised path
  Cache<FileRef> file_cache_;                                    // by normalised path
  LockMap lock_;
};

}  // namespace zu::core
