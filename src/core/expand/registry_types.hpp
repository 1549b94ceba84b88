#pragma once
// The registry's records as expansion reads them: a resolved node type, what a `uses` text resolves
// to, a type's source digests, and the takes file's choices. Shaped exactly as the project model's
// registry declares them, so that this header gives way to it when that registry joins the build.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <tsl/ordered_map.h>

#include "core/builtins/catalog.hpp"
#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "core/project/workflow_document.hpp"
#include "core/spec/node_spec.hpp"

namespace zu::core {

// Label or resource path to digest, each in byte order of the keys.
struct SourceDigests {
  std::map<std::string, std::string, std::less<>> files;
  std::map<std::string, std::string, std::less<>> resources;
  friend bool operator==(const SourceDigests&, const SourceDigests&) = default;
};

// {files, resources}: how a plan shows a type's source.
JsonValue node_source_json(const SourceDigests& digests);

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
  std::optional<std::string> lock_problem;
  std::shared_ptr<const NodeSpec> spec;
  BodyKind body = BodyKind::None;
};

struct UsesRefused {
  std::string message;
};

// A node type, another workflow, a refusal of the text, or a failure outside it.
using UsesResolution = std::variant<std::shared_ptr<const NodeType>, std::shared_ptr<const LoadedWorkflow>,
                                    UsesRefused, ErrorRecord>;

struct TakeChoice {
  std::uint32_t take = 1;
  std::optional<std::string> result;
  friend bool operator==(const TakeChoice&, const TakeChoice&) = default;
};

// Step path to choice, in the file's member order.
using TakesMap = tsl::ordered_map<std::string, TakeChoice>;

}  // namespace zu::core
