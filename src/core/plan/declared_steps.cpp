// The pieces of the plan document that describe the workflow as declared: its steps, and the types
// it uses with their ports.

#include "core/plan/plan_document.hpp"

namespace zu::core {

namespace {

JsonValue declared_optional_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue(nullptr);
}

JsonObject port_types(const PortMap& ports) {
  JsonObject out;
  out.reserve(ports.size());
  for (const auto& [name, type] : ports) out.insert_or_assign(name, format_port_type(type));
  return out;
}

}  // namespace

JsonValue view_json(const StepView& view) {
  if (const auto* text = std::get_if<std::string>(&view)) return JsonValue(*text);
  return JsonValue(std::get<bool>(view));
}

// Walks the step tree depth first into one flat object that the whole recursion shares. Nested
// names carry their parents as a prefix, so step b inside group a lands at a.b.
void add_declared_steps(const StepMap& steps, std::string_view prefix, JsonObject& into) {
  for (const auto& [name, step] : steps) {
    std::string path = std::string(prefix) + name;
    JsonObject entry;
    entry.insert_or_assign("title", declared_optional_text(step->title));
    entry.insert_or_assign("description", declared_optional_text(step->description));
    entry.insert_or_assign("uses", declared_optional_text(step->uses));
    entry.insert_or_assign("view", view_json(step->view));
    // The size is read before this entry goes in: group a gets 0, its step a.b gets 1 and the next
    // top-level step gets 2.
    entry.insert_or_assign("order", into.size());
    into.insert_or_assign(path, std::move(entry));
    // The group must be stored before its steps are added, or they would take the lower order
    // numbers.
    if (step->steps) add_declared_steps(*step->steps, path + ".", into);
  }
}

JsonValue declared_steps_json(const WorkflowDocument& document) {
  JsonObject out;
  if (document.steps) add_declared_steps(*document.steps, "", out);
  return out;
}

JsonValue ports_json(const NodeSpec& spec) {
  JsonObject out;
  out.insert_or_assign("inputs", port_types(spec.inputs));
  out.insert_or_assign("outputs", port_types(spec.outputs));
  out.insert_or_assign("params", spec.params);
  return out;
}

JsonValue type_entry_json(const NodeType& type) {
  JsonObject out;
  out.insert_or_assign("identity", type.identity);
  // A type without a spec still gets ports, built from a default NodeSpec, so the inputs, outputs
  // and params members are there either way.
  out.insert_or_assign("ports", type.spec ? ports_json(*type.spec) : ports_json(NodeSpec{}));
  if (type.source) out.insert_or_assign("source", node_source_json(*type.source));
  return out;
}

}  // namespace zu::core
