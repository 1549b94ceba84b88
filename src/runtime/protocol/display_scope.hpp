#pragma once
// The display scopes of a plan as the run's event log records them: a workflow and the groups inside it,
// each with its ports and the bindings that say where each port's value comes from. Written only; every
// member is always present and each text is written as it stands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace zu::runtime {

enum class SourceKind : std::uint8_t { output, fact, scope_input, scope_output };

struct Binding {
  std::string source;       // the instance or scope the value comes from
  std::string source_port;  // its port, or for a fact the fact's name
  std::string target_port;
  SourceKind source_kind = SourceKind::output;
};

struct ScopePorts {
  core::JsonObject inputs;  // input port name to its value, in the plan's order
  std::vector<std::string> outputs;
};

struct Scope {
  std::string id;
  std::optional<std::string> parent;  // null for the outermost scope
  std::string kind;                   // group or workflow
  std::string path;
  std::string step;
  std::vector<std::uint32_t> take;
  std::string title;
  std::optional<std::string> source;  // null for an inline group
  ScopePorts ports;
  std::vector<Binding> input_bindings;
  std::vector<Binding> output_bindings;
  std::vector<std::string> nodes;
  std::vector<std::string> pending;
};

core::JsonValue source_kind_to_value(SourceKind kind);
core::JsonValue binding_to_value(const Binding& binding);
core::JsonValue bindings_to_value(const std::vector<Binding>& bindings);
core::JsonValue scope_to_value(const Scope& scope);

}  // namespace zu::runtime
