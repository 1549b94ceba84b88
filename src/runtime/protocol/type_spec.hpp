#pragma once
// The reader of a node host's declaration of one node type (core/spec's TypeSpec), from describe
// answers only: the engine never writes one. It checks the JSON shape alone; the registry judges names,
// port types, bounds, paths and tools when it admits the type. Unknown members are skipped.

#include "core/json/json.hpp"
#include "core/record/codec.hpp"
#include "core/spec/type_spec.hpp"

namespace zu::runtime {

core::ReadResult<core::TypeSpec> type_spec_from_value(core::JsonValue value);
core::ReadResult<core::RetryMode> retry_mode_from_value(core::JsonValue value);

struct TypeSpecCodec {
  using value_type = core::TypeSpec;
  core::CheckResult check(const core::JsonValue& v) const;
  core::TypeSpec take(core::JsonValue& v) const;
};

}  // namespace zu::runtime
