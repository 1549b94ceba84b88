/*
 * Turns an expanded graph into the JSON tree of the plan document. Small builders for scopes,
 * instances and pending repeats feed plan_output_object, which assembles the root and takes its
 * estimate from plan_price_total. The public forms share that root: the plain plan returns it, the
 * viewer form adds the declared steps, and the run forms add the run's members. The streaming run
 * form leaves the instances out of the root and makes them one by one while the text is written.
 */
#include "core/plan/plan_document.hpp"

#include "core/plan/plan_summary.hpp"

namespace zu::core {

namespace {

JsonValue id_set(const PendingSet& ids) {
  JsonList out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.emplace_back(id);
  return out;
}

JsonValue take_list(const std::vector<std::uint32_t>& takes) {
  JsonList out;
  out.reserve(takes.size());
  for (std::uint32_t t : takes) out.emplace_back(t);
  return out;
}

JsonValue optional_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue(nullptr);
}

// Dereferences workflow.document unchecked, so the caller must pass a workflow whose document is
// loaded. A missing description is left out here, not written as null.
JsonValue workflow_json(const LoadedWorkflow& workflow) {
  const WorkflowDocument& document = *workflow.document;
  JsonObject out;
  out.insert_or_assign("id", document.id);
  out.insert_or_assign("title", document.title);
  if (document.description) out.insert_or_assign("description", *document.description);
  out.insert_or_assign("file", workflow.label);
  return out;
}

}  // namespace

JsonValue usd_json_number(Usd amount) { return micros_to_value(amount); }

JsonValue optional_usd_json(std::optional<Usd> amount) {
  return amount ? usd_json_number(*amount) : JsonValue(nullptr);
}

JsonValue bindings_json(const std::vector<Binding>& bindings) {
  JsonList out;
  out.reserve(bindings.size());
  for (const Binding& b : bindings) {
    JsonObject o;
    o.insert_or_assign("source", b.source);
    o.insert_or_assign("source_port", b.source_port);
    o.insert_or_assign("target_port", b.target_port);
    o.insert_or_assign("source_kind", std::string(source_kind_name(b.source_kind)));
    out.emplace_back(std::move(o));
  }
  return out;
}

// Optional fields such as parent and source become null, so each scope has the same members
// whatever it holds.
JsonValue scope_json(const Scope& scope) {
  JsonObject ports;
  JsonObject inputs;
  for (const auto& [name, declaration] : scope.ports.inputs) inputs.insert_or_assign(name, declaration);
  ports.insert_or_assign("inputs", std::move(inputs));
  ports.insert_or_assign("outputs", text_list(scope.ports.outputs));
  JsonObject out;
  out.insert_or_assign("id", scope.id);
  out.insert_or_assign("parent", optional_text(scope.parent));
  out.insert_or_assign("kind", scope.kind);
  out.insert_or_assign("path", scope.path);
  out.insert_or_assign("step", scope.step);
  out.insert_or_assign("take", take_list(scope.take));
  out.insert_or_assign("title", scope.title);
  out.insert_or_assign("source", optional_text(scope.source));
  out.insert_or_assign("ports", std::move(ports));
  out.insert_or_assign("input_bindings", bindings_json(scope.input_bindings));
  out.insert_or_assign("output_bindings", bindings_json(scope.output_bindings));
  out.insert_or_assign("nodes", text_list(scope.nodes));
  out.insert_or_assign("pending", text_list(scope.pending));
  return out;
}

JsonValue instance_json(const Instance& instance) {
  JsonObject with;
  with.reserve(instance.with.size());
  for (const auto& [name, value] : instance.with) with.insert_or_assign(name, value_to_json(value, false));
  JsonObject routes;
  for (const auto& [capability, bound] : instance.routes) {
    JsonObject route;
    // The route pointer is dereferenced unchecked, so a bound route must be set before its
    // instance is written.
    route.insert_or_assign("route", format_route(*bound.route));
    route.insert_or_assign("fingerprint", bound.fingerprint);
    routes.insert_or_assign(capability, std::move(route));
  }
  // The price belongs to the instance alone, without regard to caching or duplicates. Two planned
  // instances with the same phase and identity and a high of $0.05 show 0.05 each, while the
  // estimate at the root counts $0.05 once.
  JsonObject price;
  price.insert_or_assign("low_usd", usd_json_number(instance_low_usd(instance)));
  price.insert_or_assign("high_usd", usd_json_number(instance_high_usd(instance)));
  // A type with an empty identity is treated like no type at all: both write null under type.
  const bool typed = instance.node_type && !instance.node_type->identity.empty();

  JsonObject out;
  out.insert_or_assign("id", instance.id);
  out.insert_or_assign("path", instance.path);
  out.insert_or_assign("step", instance.step);
  out.insert_or_assign("take", take_list(instance.take));
  out.insert_or_assign("uses", instance.uses);
  out.insert_or_assign("type", typed ? JsonValue(instance.node_type->identity) : JsonValue(nullptr));
  out.insert_or_assign("with", std::move(with));
  out.insert_or_assign("routes", std::move(routes));
  out.insert_or_assign("state", std::string(instance_state_name(instance.state)));
  out.insert_or_assign("identity", optional_text(instance.identity));
  out.insert_or_assign("phase", instance.phase);
  out.insert_or_assign("key", optional_text(instance.key));
  out.insert_or_assign("judges", optional_text(instance.judges));
  out.insert_or_assign("judged_by", text_list(instance.judged_by));
  out.insert_or_assign("waiting_on", id_set(instance_waiting_set(instance)));
  out.insert_or_assign("needs", text_list(instance.needs));
  out.insert_or_assign("reads", id_set(instance_reads_set(instance)));
  out.insert_or_assign("bindings", bindings_json(instance.bindings));
  out.insert_or_assign("interface_bindings", bindings_json(instance.interface_bindings));
  out.insert_or_assign("price", std::move(price));
  out.insert_or_assign("view", view_json(instance.view));
  // Unlike the null members above, reason is left out when unset or empty, so readers must allow
  // for it being missing.
  if (instance.reason && !instance.reason->empty()) out.insert_or_assign("reason", *instance.reason);
  return out;
}

JsonValue pending_repeat_json(const PendingRepeat& repeat) {
  JsonObject out;
  out.insert_or_assign("path", repeat.path);
  out.insert_or_assign("step", repeat.step);
  out.insert_or_assign("max", repeat.max);
  out.insert_or_assign("phase", repeat.phase);
  // plan_price_total adds this same worst case to the high total, so the figure here agrees with
  // the repeat's share of the estimate.
  out.insert_or_assign("high_usd", usd_json_number(repeat_worst_case(repeat)));
  out.insert_or_assign("waiting_on", id_set(repeat.waiting_on));
  return out;
}

namespace {

// The plan document; without its instances when `with_instances` is false.
JsonObject plan_output_object(const ExpandedGraph& graph, const LoadedWorkflow& workflow,
                              bool with_instances) {
  JsonObject types;
  types.reserve(graph.types.size());
  for (const auto& [uses, type] : graph.types) types.insert_or_assign(uses, type_entry_json(*type));
  // Computed from the graph, not from the instance JSON, so the estimate is complete even when the
  // instances are left out.
  const PriceTotal total = plan_price_total(graph);

  JsonList scopes;
  scopes.reserve(graph.scopes.size());
  for (const Scope& scope : graph.scopes) scopes.push_back(scope_json(scope));
  JsonList instances;
  // Without instances their JSON is not even built, which is what keeps the streaming writer from
  // holding a long plan.
  if (with_instances) {
    instances.reserve(graph.instances.size());
    for (const auto& [id, instance] : graph.instances) instances.push_back(instance_json(instance));
  }
  JsonList pending;
  pending.reserve(graph.pending.size());
  for (const PendingRepeat& repeat : graph.pending) pending.push_back(pending_repeat_json(repeat));
  JsonObject estimate;
  estimate.insert_or_assign("low_usd", usd_json_number(total.low));
  estimate.insert_or_assign("high_usd", usd_json_number(total.high));
  estimate.insert_or_assign("ceiling_usd", optional_usd_json(graph.ceiling));
  JsonList problems;
  problems.reserve(graph.problems.size());
  for (const Problem& p : graph.problems) {
    JsonObject o;
    o.insert_or_assign("where", p.where);
    o.insert_or_assign("message", p.message);
    problems.emplace_back(std::move(o));
  }

  JsonObject root;
  root.insert_or_assign("kind", "zu-graph-v1");
  root.insert_or_assign("workflow", workflow_json(workflow));
  root.insert_or_assign("types", std::move(types));
  root.insert_or_assign("scopes", std::move(scopes));
  // When left out, the member is missing altogether rather than empty; write_run_plan_to supplies
  // it under the same name.
  if (with_instances) root.insert_or_assign("instances", std::move(instances));
  root.insert_or_assign("pending", std::move(pending));
  root.insert_or_assign("estimate", std::move(estimate));
  root.insert_or_assign("problems", std::move(problems));
  return root;
}

// What a run adds to the plan document.
void add_run_members(JsonObject& root, const LoadedWorkflow& workflow, const RunPlanMembers& members) {
  root.insert_or_assign("plan", members.plan_digest);
  root.insert_or_assign("steps", declared_steps_json(*workflow.document));
  JsonObject inputs;
  // A null inputs pointer writes an empty object, so the inputs member is present in either case.
  if (members.inputs) {
    for (const auto& [name, value] : *members.inputs) inputs.insert_or_assign(name, value_to_json(value, false));
  }
  root.insert_or_assign("inputs", std::move(inputs));
  root.insert_or_assign("view_origins", text_list(members.view_origins));
  // takes_file and stand_in appear just when set: an empty file name or a false flag leaves no
  // member.
  if (!members.takes_file.empty()) root.insert_or_assign("takes_file", members.takes_file);
  if (members.stand_in) root.insert_or_assign("stand_in", true);
}

}  // namespace

JsonValue plan_output_json(const ExpandedGraph& graph, const LoadedWorkflow& workflow) {
  return plan_output_object(graph, workflow, true);
}

// Starts from the full plan, instances included. Unlike a run's plan, the result has no plan
// digest, inputs or view origins.
JsonValue viewer_plan_json(const ExpandedGraph& graph, const LoadedWorkflow& workflow, std::string_view takes_file) {
  JsonValue document = plan_output_json(graph, workflow);
  // A reference into document, so the members inserted through it are part of the value returned
  // below.
  JsonObject& root = document.as_object();
  root.insert_or_assign("steps", declared_steps_json(*workflow.document));
  if (!takes_file.empty()) root.insert_or_assign("takes_file", std::string(takes_file));
  return document;
}

// Builds the whole tree in memory. It shares plan_output_object and add_run_members with
// write_run_plan_to; a member added in just one of the two would make their outputs differ.
JsonValue run_plan_json(const ExpandedGraph& graph, const LoadedWorkflow& workflow,
                        const RunPlanMembers& members) {
  JsonObject root = plan_output_object(graph, workflow, true);
  add_run_members(root, workflow, members);
  return root;
}

void write_run_plan_to(const ExpandedGraph& graph, const LoadedWorkflow& workflow,
                       const RunPlanMembers& members, const std::function<void(std::string&)>& sink) {
  JsonObject root = plan_output_object(graph, workflow, false);
  add_run_members(root, workflow, members);
  // The iterator lives here and the lambda advances it by reference, so the graph must not change
  // until the writer returns.
  auto at = graph.instances.begin();
  write_pretty_with_list_to(
      std::move(root), "instances",
      [&]() -> std::optional<JsonValue> {
        // An empty optional ends the list; a graph without instances gives it on the first call.
        if (at == graph.instances.end()) return std::nullopt;
        // Converts one instance and steps past it, in the order of graph.instances.
        return instance_json((at++)->second);
      },
      sink);
}

}  // namespace zu::core
