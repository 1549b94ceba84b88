#pragma once
// What expansion asks of the node registry: the resolution of a step's `uses` text and the file
// reference of a project path. A small interface so that planning can run over the project's
// registry (with its node host) or over the built-in catalog alone, and tests over fakes.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/expand/registry_types.hpp"
#include "core/project/project_file.hpp"
#include "core/value/value.hpp"

namespace zu::core {

class NodeTypeLookup {
 public:
  virtual ~NodeTypeLookup() = default;
  // May block while a node host describes a project module.
  virtual UsesResolution resolve_uses(std::string_view uses) = 0;
  // A FileRef, or the reader's refusal text (the caller words the problem).
  virtual std::expected<FileRef, std::string> project_file_ref(std::string_view text) = 0;
  // The project's default route of a capability, by exact name; none without one.
  virtual std::optional<std::string> route_for_capability(std::string_view capability) = 0;
};

// The built-in catalog alone: every zu/ type, nothing of a project. Never starts a process.
class CatalogLookup : public NodeTypeLookup {
 public:
  explicit CatalogLookup(DefaultRouteMap routes = {}) : routes_(std::move(routes)) {}
  UsesResolution resolve_uses(std::string_view uses) override;
  // Refused: project files need the project's registry.
  std::expected<FileRef, std::string> project_file_ref(std::string_view text) override;
  std::optional<std::string> route_for_capability(std::string_view capability) override;

 private:
  DefaultRouteMap routes_;
  std::unordered_map<std::string, std::shared_ptr<const NodeType>> types_;
};

// The shared type of one catalog entry, as the registry makes it.
std::shared_ptr<const NodeType> builtin_node_type(const BuiltinType& element);

}  // namespace zu::core
