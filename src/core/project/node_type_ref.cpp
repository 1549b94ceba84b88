/*
 * Sorts reference texts into typed forms by trying whole-text RE2 patterns in a fixed order and
 * moving the captured parts into the result. The patterns are function-local statics, so later
 * calls reuse the compiled ones.
 */
#include "core/project/node_type_ref.hpp"

#include <re2/re2.h>

namespace zu::core {
namespace {

RE2::Options exact_options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// The number of pointers passed must not exceed the pattern's groups, or RE2 reports no match. A
// pattern without groups is therefore called with neither a nor b.
bool full_match(const RE2& re, std::string_view text, std::string* a = nullptr, std::string* b = nullptr) {
  const re2::StringPiece piece(text.data(), text.size());
  if (b) return RE2::FullMatch(piece, re, a, b);
  if (a) return RE2::FullMatch(piece, re, a);
  return RE2::FullMatch(piece, re);
}

}  // namespace

std::optional<UsesRef> parse_uses_ref(std::string_view text) {
  static const RE2 builtin(R"(^zu/(?P<name>[a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)*)@(?P<major>[0-9]+)$)",
                           exact_options());
  static const RE2 project_node(R"(^(?P<file>\.{1,2}/[^#]+)#(?P<attr>[A-Za-z_][A-Za-z0-9_]*)$)", exact_options());
  static const RE2 workflow(R"(^(?P<file>\.{1,2}/.+\.ya?ml)$)", exact_options());
  static const RE2 published(R"(^[a-z0-9_-]+/[a-z0-9_.]+@[0-9]+$)", exact_options());

  std::string a, b;
  // This test must come before the published one, whose pattern also accepts a text such as
  // zu/resize@1.
  if (full_match(builtin, text, &a, &b)) return BuiltinRef{std::move(a), std::move(b)};
  if (full_match(project_node, text, &a, &b)) return ProjectNodeRef{std::move(a), std::move(b)};
  if (full_match(workflow, text, &a)) return WorkflowRef{std::move(a)};
  if (full_match(published, text)) return PublishedPackageRef{};
  return std::nullopt;
}

std::optional<PythonTarget> parse_python_target(std::string_view text) {
  // The name cannot contain a colon, so the split falls at the last one: "a.py:b.py:c" gives the
  // file "a.py:b.py" and the name "c".
  static const RE2 target(R"(^(?P<file>.+\.py):(?P<name>[A-Za-z_][A-Za-z0-9_]*)$)", exact_options());
  std::string file, name;
  if (full_match(target, text, &file, &name)) return PythonTarget{std::move(file), std::move(name)};
  return std::nullopt;
}

}  // namespace zu::core
