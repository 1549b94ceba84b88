#pragma once
// A checked node type declaration: the form in which the registry, expansion, the nodes verb and the
// step executor read a node type.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/spec/name_map.hpp"
#include "core/spec/port_map.hpp"
#include "core/spec/type_spec.hpp"

namespace zu::core {

// How many calls of one capability a node may make: at most a fixed number, or as many as the step
// gives to an integer param.
struct CallCount {
  enum class Kind : std::uint8_t { Fixed, Param };
  Kind kind = Kind::Fixed;
  std::uint32_t fixed = 0;  // at least 1 when Fixed
  std::string param;        // the param's name when Param

  static CallCount of(std::uint32_t n) { return {Kind::Fixed, n, {}}; }
  static CallCount by_param(std::string name) { return {Kind::Param, 0, std::move(name)}; }
  friend bool operator==(const CallCount&, const CallCount&) = default;
};

struct NodeSpec {
  std::optional<std::uint64_t> version;
  std::string name;
  PortMap inputs;
  JsonObject params;  // each schema exactly as declared
  PortMap outputs;
  NameMap<CallCount> calls;
  std::vector<std::string> resources;
  std::vector<std::string> tools;
  std::optional<std::string> view;
  std::optional<std::string> capability;  // given by the caller for a capability type
  std::optional<std::string> description;
  bool judge = false;
  RetryMode retry = RetryMode::Service;
};

// Checks the declaration in a fixed order; the first refusal is a finished message without the type
// reference (callers put it in front).
std::expected<NodeSpec, std::string> build_node_spec(const TypeSpec& declaration,
                                                     std::optional<std::string_view> capability);
// The declared `maximum` of a param, truncated and clamped to 0 ... 4294967295; 0 when there is none.
std::uint32_t param_maximum(const NodeSpec& spec, std::string_view param);

}  // namespace zu::core
