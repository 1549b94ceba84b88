#pragma once
// The shapes a step's `uses` text may take, and the shape of a target that names a builder function.
// Each is a whole-text pattern compiled once per process on first use.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zu::core {

// zu/<name>@<major>: a type of the built-in catalog.
struct BuiltinRef {
  std::string name;   // image.resize
  std::string major;  // the digits as written
  friend bool operator==(const BuiltinRef&, const BuiltinRef&) = default;
};
// ./<file>#<attr> or ../<file>#<attr>: a type declared in a Python module of the project.
struct ProjectNodeRef {
  std::string file;  // as written, with its leading ./ or ../
  std::string attr;
  friend bool operator==(const ProjectNodeRef&, const ProjectNodeRef&) = default;
};
// ./<file>.yaml or ../<file>.yml: another workflow.
struct WorkflowRef {
  std::string file;
  friend bool operator==(const WorkflowRef&, const WorkflowRef&) = default;
};
// <package>/<name>@<major>: a published package's type; recognised only to be refused.
struct PublishedPackageRef {
  friend bool operator==(const PublishedPackageRef&, const PublishedPackageRef&) = default;
};

using UsesRef = std::variant<BuiltinRef, ProjectNodeRef, WorkflowRef, PublishedPackageRef>;

// The first form, in the order above, whose pattern matches the whole text; none for any other text.
std::optional<UsesRef> parse_uses_ref(std::string_view text);

// A builder target: a Python file and a function name joined with ":" (flows/make.py:build).
struct PythonTarget {
  std::string file;
  std::string name;
  friend bool operator==(const PythonTarget&, const PythonTarget&) = default;
};

// The builder target the whole text names, or none (the text is then a path or a workflow id).
std::optional<PythonTarget> parse_python_target(std::string_view text);

}  // namespace zu::core
