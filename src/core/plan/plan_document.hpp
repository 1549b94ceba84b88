#pragma once
// The plan document `zu-graph-v1`: the JSON form of an expanded graph that the planning verbs print,
// the viewer serves and a run folder keeps as plan.json. Built as an ordered JSON value in the members'
// document order; printed and stored text is written by the JSON writers. Writing never fails.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expand/graph.hpp"
#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "core/project/workflow_document.hpp"
#include "core/spec/node_spec.hpp"

namespace zu::core {

// Micro-dollars as a dollar number: an integer when whole (2000000 is 2), else a float (1.5).
JsonValue usd_json_number(Usd amount);
// null for none.
JsonValue optional_usd_json(std::optional<Usd> amount);

JsonValue plan_output_json(const ExpandedGraph& graph, const LoadedWorkflow& workflow);
JsonValue instance_json(const Instance& instance);
JsonValue pending_repeat_json(const PendingRepeat& repeat);
JsonValue scope_json(const Scope& scope);
JsonValue bindings_json(const std::vector<Binding>& bindings);

// The declared steps by declaration path, a group before its steps.
JsonValue declared_steps_json(const WorkflowDocument& document);
// A step's or an instance's `view`: the flag, or the template text.
JsonValue view_json(const StepView& view);
void add_declared_steps(const StepMap& steps, std::string_view prefix, JsonObject& into);
// {inputs, outputs, params} of a node type's spec.
JsonValue ports_json(const NodeSpec& spec);
// {identity, ports, source (project types only)}.
JsonValue type_entry_json(const NodeType& type);

// The plan as the viewer serves it for a planned workflow; `takes_file` may be empty.
JsonValue viewer_plan_json(const ExpandedGraph& graph, const LoadedWorkflow& workflow, std::string_view takes_file);

// What a run adds to its plan.json.
struct RunPlanMembers {
  std::string plan_digest;
  const ValueObject* inputs = nullptr;  // the run's bound inputs, in binding order
  std::vector<std::string> view_origins;
  std::string takes_file;  // may be empty
  bool stand_in = false;
};
JsonValue run_plan_json(const ExpandedGraph& graph, const LoadedWorkflow& workflow, const RunPlanMembers& members);
// pretty_json of run_plan_json in pieces handed to the sink, one instance made at a time: a long plan
// is never held whole as a document.
void write_run_plan_to(const ExpandedGraph& graph, const LoadedWorkflow& workflow,
                       const RunPlanMembers& members, const std::function<void(std::string&)>& sink);

}  // namespace zu::core
