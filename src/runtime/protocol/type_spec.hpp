#pragma once
// A node host's declaration of one node type: its name, ports, params, judge flag, capability calls,
// resources, tools, view, version and retry mode. Read from describe answers only (the engine never
// writes one); the reader checks the JSON shape alone, and the registry judges names, port types,
// bounds, paths and tools when it admits the type. Unknown members are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/record/codec.hpp"

namespace zu::runtime {

enum class RetryMode : std::uint8_t { service, engine };

struct TypeSpec {
  std::string name;
  std::optional<std::string> description;
  core::OrderedMap<std::string> inputs;   // port name to port type text
  core::JsonObject params;                // param name to param schema, as received
  core::OrderedMap<std::string> outputs;
  bool judge = false;
  core::JsonObject calls;                 // capability to bound, as received
  std::vector<std::string> resources;
  std::vector<std::string> tools;
  std::optional<std::string> view;
  std::optional<std::uint64_t> version;   // required, null for none
  RetryMode retry = RetryMode::service;
  friend bool operator==(const TypeSpec&, const TypeSpec&) = default;
};

core::ReadResult<TypeSpec> type_spec_from_value(core::JsonValue value);
core::ReadResult<RetryMode> retry_mode_from_value(core::JsonValue value);

struct TypeSpecCodec {
  using value_type = TypeSpec;
  core::CheckResult check(const core::JsonValue& v) const;
  TypeSpec take(core::JsonValue& v) const;
};

}  // namespace zu::runtime
