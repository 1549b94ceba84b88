// The display scope of a group frame: the box a viewer draws for an inline group, a take of a
// regenerating group or an imported workflow. For display only; no identity reads it.

#include "core/expand/expansion.hpp"

namespace zu::core {

void Expansion::make_display_scope(std::size_t frame, const Step& step, std::string_view declared_path,
                                   const LoadedWorkflow* source, std::vector<Binding> input_bindings) {
  // The frame was pushed just now and nothing has read it yet: its scope is part of its making.
  FrameRecord& f = frames_[frame];
  std::string path = f.path_prefix;
  while (!path.empty() && path.back() == '.') path.pop_back();

  Scope scope;
  scope.id = "scope:" + format_instance_id(path, f.takes);
  scope.parent = f.display_scope_id();
  f.display_scope = std::make_shared<const std::string>(scope.id);
  if (source) f.inputs_scope = f.display_scope;
  scope.kind = source ? "workflow" : "group";
  scope.path = std::move(path);
  scope.step = std::string(declared_path);
  scope.take = f.takes;
  if (step.title) {
    scope.title = *step.title;
  } else if (source && !source->document->title.empty()) {
    scope.title = source->document->title;
  } else {
    const std::size_t dot = declared_path.rfind('.');
    scope.title = std::string(dot == std::string_view::npos ? declared_path : declared_path.substr(dot + 1));
  }
  if (source) {
    scope.source = source->label;
    for (const auto& [name, declaration] : source->document->inputs) scope.ports.inputs.emplace(name, declaration);
    for (const auto& [name, expression] : source->document->outputs) scope.ports.outputs.push_back(name);
  }
  scope.input_bindings = std::move(input_bindings);
  put_scope(std::move(scope));
}

}  // namespace zu::core
