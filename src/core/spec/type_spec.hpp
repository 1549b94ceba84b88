#pragma once
// A node type's declaration as it is written: in the built-in catalog, or in a Python module as a node
// host describes it. Nothing in it is checked yet; build_node_spec checks it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/spec/name_map.hpp"

namespace zu::core {

// Which side repeats a failed attempt: the generation service, or the engine.
enum class RetryMode : std::uint8_t { Service, Engine };

struct TypeSpec {
  std::string name;
  std::optional<std::string> description;
  NameMap<std::string> inputs;  // port name to port type text
  JsonObject params;            // param name to its JSON Schema
  NameMap<std::string> outputs;
  bool judge = false;
  JsonObject calls;  // capability name to a count or a param name
  std::vector<std::string> resources;
  std::vector<std::string> tools;
  std::optional<std::string> view;
  std::optional<std::uint64_t> version;
  RetryMode retry = RetryMode::Service;
};

}  // namespace zu::core
