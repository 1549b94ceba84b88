#include "runtime/protocol/display_scope.hpp"

namespace zu::runtime {

using namespace core;

namespace {

constexpr std::string_view kSourceKinds[] = {"output", "fact", "scope_input", "scope_output"};

JsonValue optional_text(const std::optional<std::string>& s) { return s ? JsonValue(*s) : JsonValue(); }

JsonValue scope_ports_to_value(const ScopePorts& ports) {
  JsonObject out;
  out.emplace("inputs", JsonValue(ports.inputs));
  out.emplace("outputs", text_list(ports.outputs));
  return JsonValue(std::move(out));
}

}  // namespace

JsonValue source_kind_to_value(SourceKind kind) { return JsonValue(kSourceKinds[static_cast<std::size_t>(kind)]); }

JsonValue binding_to_value(const Binding& binding) {
  JsonObject out;
  out.reserve(4);
  out.emplace("source", JsonValue(binding.source));
  out.emplace("source_port", JsonValue(binding.source_port));
  out.emplace("target_port", JsonValue(binding.target_port));
  out.emplace("source_kind", source_kind_to_value(binding.source_kind));
  return JsonValue(std::move(out));
}

JsonValue bindings_to_value(const std::vector<Binding>& bindings) {
  JsonList out;
  out.reserve(bindings.size());
  for (const Binding& b : bindings) out.push_back(binding_to_value(b));
  return JsonValue(std::move(out));
}

JsonValue scope_to_value(const Scope& scope) {
  JsonList take;
  take.reserve(scope.take.size());
  for (std::uint32_t t : scope.take) take.emplace_back(t);
  JsonObject out;
  out.reserve(13);
  out.emplace("id", JsonValue(scope.id));
  out.emplace("parent", optional_text(scope.parent));
  out.emplace("kind", JsonValue(scope.kind));
  out.emplace("path", JsonValue(scope.path));
  out.emplace("step", JsonValue(scope.step));
  out.emplace("take", JsonValue(std::move(take)));
  out.emplace("title", JsonValue(scope.title));
  out.emplace("source", optional_text(scope.source));
  out.emplace("ports", scope_ports_to_value(scope.ports));
  out.emplace("input_bindings", bindings_to_value(scope.input_bindings));
  out.emplace("output_bindings", bindings_to_value(scope.output_bindings));
  out.emplace("nodes", text_list(scope.nodes));
  out.emplace("pending", text_list(scope.pending));
  return JsonValue(std::move(out));
}

}  // namespace zu::runtime
