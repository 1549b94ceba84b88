/*
 * Gathers what decides a plan's results into one JSON object and hashes it with digest_value.
 * Inputs are checked as they are converted: a value that is pending or comes from a step ends the
 * work with nullopt before anything is hashed. Node types enter by identity and routes by
 * fingerprint.
 */
#include "core/plan/plan_digest.hpp"

#include <set>

namespace zu::core {

std::optional<std::string> plan_digest(const ExpandedGraph& graph, const LoadedWorkflow& workflow,
                                       const ValueObject& inputs, const TakesMap& takes) {
  JsonObject documents;
  // The loaded document is added from the workflow itself when the graph does not list its label,
  // so it takes part in the digest either way.
  if (!graph.workflow_documents.contains(workflow.label)) documents.insert_or_assign(workflow.label, workflow.value);
  for (const auto& [label, document] : graph.workflow_documents) documents.insert_or_assign(label, *document);

  JsonObject input_json;
  input_json.reserve(inputs.size());
  for (const auto& [name, value] : inputs) {
    if (value_has_pending_or_step(value)) return std::nullopt;
    input_json.insert_or_assign(name, value_to_json(value, false));
  }
  JsonObject take_json;
  for (const auto& [path, choice] : takes) take_json.insert_or_assign(path, choice.take);
  JsonObject type_json;
  for (const auto& [uses, type] : graph.types) type_json.insert_or_assign(uses, type->identity);
  // A sorted set: a fingerprint bound by several instances enters once, and instance order does
  // not change the list. The views borrow from the graph.
  std::set<std::string_view> fingerprints;
  for (const auto& [id, instance] : graph.instances) {
    for (const auto& [capability, bound] : instance.routes) fingerprints.insert(bound.fingerprint);
  }
  JsonList route_json;
  route_json.reserve(fingerprints.size());
  for (std::string_view f : fingerprints) route_json.emplace_back(f);

  JsonObject identity;
  identity.insert_or_assign("kind", "zu-plan-v1");
  identity.insert_or_assign("workflow", std::move(documents));
  identity.insert_or_assign("inputs", std::move(input_json));
  identity.insert_or_assign("takes", std::move(take_json));
  identity.insert_or_assign("types", std::move(type_json));
  identity.insert_or_assign("routes", std::move(route_json));
  return digest_value(JsonValue(std::move(identity)));
}

}  // namespace zu::core
