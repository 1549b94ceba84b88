#pragma once
// The two planning requests to a node host: describe (which node types a project's Python modules
// declare, with the source files each rests on) and build (call a builder function that returns a
// workflow document). The engine writes the params and reads the results strictly; a module's
// description is one of two shapes without a tag.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/record/codec.hpp"
#include "runtime/protocol/type_spec.hpp"

namespace zu::runtime {

struct DescribeTarget {
  std::string path;                      // relative to the project root
  std::optional<std::string> attribute;  // never written as null
};

struct DescribeParams {
  std::vector<DescribeTarget> targets;
  bool builtins = false;
};

struct DescribedType {
  std::string attribute;
  core::TypeSpec spec;
};

struct ClosureEntry {
  std::string label;  // the name the digest is recorded under
  std::string path;   // where the engine reads the file
  friend bool operator==(const ClosureEntry&, const ClosureEntry&) = default;
};

// The module was loaded.
struct DescribedModule {
  std::string path;
  std::vector<DescribedType> types;
  std::vector<ClosureEntry> closure;
};

// The module, or the asked attribute, failed to load.
struct FailedModule {
  std::string path;
  std::optional<std::string> attribute;
  std::string error;
  friend bool operator==(const FailedModule&, const FailedModule&) = default;
};

using ModuleDescription = std::variant<DescribedModule, FailedModule>;

struct DescribedBuiltin {
  std::string uses;
  core::TypeSpec spec;
};

struct DescribeResult {
  std::vector<ModuleDescription> modules;
  std::vector<DescribedBuiltin> builtins;
};

struct BuildParams {
  std::string path;
  std::string function;
  core::OrderedMap<std::string> arguments;  // in the order given
  std::string cwd;
};

struct BuildResult {
  core::JsonValue document;  // any value; the workflow reader judges it
  std::string takes_anchor;
  friend bool operator==(const BuildResult&, const BuildResult&) = default;
};

core::JsonValue describe_params_to_value(const DescribeParams& params);
core::JsonValue build_params_to_value(const BuildParams& params);
core::ReadResult<DescribeResult> read_describe_result(core::JsonValue value);
core::ReadResult<BuildResult> read_build_result(core::JsonValue value);

}  // namespace zu::runtime
