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
#include "core/spec/port_type.hpp"
#include "core/spec/type_spec.hpp"

namespace zu::core {

// The name patterns of node declarations, each compiled once per process on first use and matched
// against the whole text.
// lower_snake words joined by ".": image.resize
bool is_type_name(std::string_view text);
// one lower_snake word: image_2
bool is_port_name(std::string_view text);
// a tool name with an optional version bound: blender>=4.2
bool is_tool_requirement(std::string_view text);

// The declared ports of a node type, read from port name and port type text into parsed port types,
// and the check of port and param names.
using PortMap = NameMap<PortType>;

// role is "input", "output" or "param": "<label>: <role> name <quoted> must be a lower_snake word".
std::expected<void, std::string> check_port_name(std::string_view label, std::string_view role,
                                                 std::string_view name);
// Checks each name and parses each type text in declared order; the first refusal is the result (a
// port type refusal exactly as the parser words it).
std::expected<PortMap, std::string> read_port_map(std::string_view label, std::string_view role,
                                                  const NameMap<std::string>& declared);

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
