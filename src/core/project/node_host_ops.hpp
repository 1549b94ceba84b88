#pragma once
// What planning asks of a node host: to open a project, and to run a builder function that makes a
// workflow document. Each call blocks until the host has answered. The node-host layer implements it;
// tests substitute fakes.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/json/json.hpp"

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
  virtual std::expected<BuildAnswer, HostFailure> build(const BuildRequest& request) = 0;
};

}  // namespace zu::core
