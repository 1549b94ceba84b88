#pragma once
// What planning asks of a node host: to open a project, to describe the node types its Python modules
// declare, and to run a builder function that makes a workflow document. Each call blocks until the
// host has answered. The node-host layer implements it over the node protocol's records and hands
// planning these plain ones; tests substitute fakes.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/json/json.hpp"
#include "core/spec/type_spec.hpp"

namespace zu::core {

// The --arg NAME=VALUE arguments of a builder, in command-line order.
using BuilderArguments = tsl::ordered_map<std::string, std::string>;

struct BuildRequest {
  std::string path;      // the Python file relative to the project root, "/"-separated
  std::string function;  // the builder function
  BuilderArguments arguments;
  std::string cwd;       // the working folder
};

struct BuildAnswer {
  JsonValue document;        // a zu: workflow/v1 document
  std::string takes_anchor;  // a project-relative "/"-separated path; may be empty
};

// One module to describe: a Python file relative to the project root, "/"-separated; all its types
// when no attribute is named.
struct DescribeTarget {
  std::string path;
  std::optional<std::string> attribute;
};

struct DescribeRequest {
  std::vector<DescribeTarget> targets;
  bool builtins = false;  // whether the answer should also declare the host's built-in bodies
};

struct DescribedType {
  std::string attribute;
  TypeSpec spec;  // as the module declares it; checked by whoever uses it
};

// A file the module's types rest on: the label its digest is recorded under, and where to read it.
struct ClosureEntry {
  std::string label;
  std::string path;
};

struct DescribedModule {
  std::string path;
  std::vector<DescribedType> types;
  std::vector<ClosureEntry> closure;
};

// The module, or the attribute asked for, did not load; `error` is the host's finished message.
struct FailedModule {
  std::string path;
  std::optional<std::string> attribute;
  std::string error;
};

using ModuleDescription = std::variant<DescribedModule, FailedModule>;

// One description per target, in the order asked.
struct DescribeAnswer {
  std::vector<ModuleDescription> modules;
};

// A failed call: the message, and the error data when the host answered the request with an error
// (as opposed to the host itself failing: not running, not started, broken messages).
struct HostFailure {
  std::string message;
  std::optional<JsonValue> data;
};

class NodeHostOps {
 public:
  virtual ~NodeHostOps() = default;
  // Later requests run in this project; the same root and packages again change nothing.
  virtual std::expected<void, std::string> set_project(const std::filesystem::path& root,
                                                       const std::vector<std::string>& sources) = 0;
  virtual std::expected<DescribeAnswer, HostFailure> describe(const DescribeRequest& request) = 0;
  virtual std::expected<BuildAnswer, HostFailure> build(const BuildRequest& request) = 0;
};

}  // namespace zu::core
