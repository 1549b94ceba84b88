#include "cli/verbs/planning/planning_verb.hpp"

#include <utility>

#include "cli/cli/input_flags.hpp"
#include "cli/engine/engine.hpp"
#include "cli/engine/project_lookup.hpp"
#include "cli/engine/service_view.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/service/service_registration.hpp"
#include "cli/verbs/verb_support.hpp"
#include "cli/verbs/view_hooks/foreground_viewer.hpp"
#include "core/builtins/builtin_routes.hpp"
#include "core/inputs/input_ref.hpp"
#include "core/inputs/input_schema.hpp"
#include "core/loading/plan_loading.hpp"
#include "core/plan/plan_document.hpp"
#include "core/plan/plan_summary_text.hpp"
#include "core/plan/planning_views.hpp"
#include "core/project/node_type_ref.hpp"
#include "core/project/project_file.hpp"
#include "core/util/huge_pages.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

namespace {

core::Result<core::PlanRequest> plan_request(const PlanArgs& args) {
  core::PlanRequest request;
  ZU_TRY(amounts, OptionAmounts::read(args));
  request.max_usd = amounts.of<&PlanArgs::max_usd>();
  auto builder_args = parse_builder_args(args.arg);
  if (!builder_args) return core::fail(core::ErrorClass::Command, std::move(builder_args).error());
  ZU_TRY(here, working_directory());
  request.target = args.target;
  request.working_folder = std::move(here);
  request.input_files = args.inputs;
  request.input_flags = args.input_flags;
  for (auto& [name, value] : *builder_args) request.builder_arguments.insert_or_assign(name, value);
  request.route_files = args.routes;
  auto builtin = core::builtin_route_table();
  if (!builtin) return core::fail(core::ErrorClass::Routes, std::move(builtin).error());
  request.builtin_routes = std::move(*builtin);
  return request;
}

// Builds the engine, plans with it, and closes it whatever planning gave.
core::Result<core::ExpandedGraph> plan_in_engine(core::LoadedPlan& plan, core::NodeHostOps& host) {
  ZU_TRY(runtime, build_engine_runtime());
  EngineRequest request;
  request.extra_roots = {plan.working_folder};
  ZU_TRY(engine, build_engine(*runtime, plan, std::move(request)));
  auto graph = plan_with_engine(engine, plan, host);
  close_engine(*runtime, engine);
  engine.reset();
  runtime.reset();
  return graph;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// Loads the target's project, workflow and inputs, then plans them with an engine built for planning
// and closed whatever planning returned.
core::Result<InspectedPlan> inspect_with_engine(const PlanArgs& args) {
  ZU_TRY(request, plan_request(args));
  auto host = open_project_for_target(request.target, request.working_folder);
  ZU_TRY(plan, core::load_project(request, *host));
  ZU_TRY(graph, plan_in_engine(plan, *host));
  return InspectedPlan{std::move(graph), std::move(plan)};
}

// The plan document with the declared steps and the takes file's name, as the viewer shows it.
core::JsonValue plan_view_document(const InspectedPlan& inspected) {
  return core::viewer_plan_json(inspected.graph, *inspected.plan.workflow, takes_file_display_name(inspected.plan));
}

// The instances that must still run: the planned or maybe ones whose identity is known and whose
// result is not stored, in instance order, then those whose identity is still pending.
std::vector<std::string> not_cached_ids(const core::ExpandedGraph& graph) {
  std::vector<std::string> known, pending;
  for (const auto& [id, instance] : graph.instances) {
    if (instance.state != core::InstanceState::Planned && instance.state != core::InstanceState::Maybe) continue;
    if (!instance.identity)
      pending.push_back(id);
    else if (!graph.cached.contains(id))
      known.push_back(id);
  }
  known.insert(known.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
  return known;
}

}  // namespace

core::Result<core::JsonValue> plan_for_view(const PlanArgs& args) {
  ZU_TRY(inspected, inspect_with_engine(args));
  return plan_view_document(inspected);
}

namespace {

// Where `plan --open` and `--standalone` send the plan document when no project service gives its
// address: a viewer in the foreground on an available loopback port until it fails; the browser opened
// when asked.
core::Result<void> serve_plan_in_foreground(core::JsonValue document, bool open) {
  return view_block_on(std::move(document), std::nullopt, 0, open);
}

// Takes the plan the verb made out of the way of its return: the process ends right after, and a plan of
// many instances taken apart block by block first cost a tenth of its planning. Only the last is held,
// for a process that plans more than once.
void leave_to_exit(InspectedPlan inspected) {
  static InspectedPlan* held = nullptr;
  delete held;
  held = new InspectedPlan(std::move(inspected));
}

VerbResult report_plan(PlanningMode mode, const PlanArgs& args, const InspectedPlan& inspected) {
  const core::ExpandedGraph& graph = inspected.graph;
  const bool problems = !graph.problems.empty();

  switch (mode) {
    case PlanningMode::Expand:
      print_json(core::plan_output_json(graph, *inspected.plan.workflow));
      return problems ? 1 : 0;
    case PlanningMode::Identity:
      print_json(core::identity_view(graph));
      return problems ? 1 : 0;
    case PlanningMode::Price:
      print_json(core::price_view(graph));
      return problems ? 1 : 0;
    case PlanningMode::Plan:
      break;
  }

  if (args.json)
    print_json(core::plan_output_json(graph, *inspected.plan.workflow));
  else
    print_line(core::plan_summary_text_all(graph, inspected.plan));
  std::uint8_t status = args.check && problems ? 1 : 0;

  if (args.expect_cached) {
    std::vector<std::string> ids = not_cached_ids(graph);
    if (!ids.empty()) {
      print_line("not cached: " + joined(ids));
      status = 1;
    } else if (!graph.pending.empty()) {
      print_line("not cached: pending repeats");
      status = 1;
    }
  }

  if (args.open || args.standalone) {
    core::JsonValue document = plan_view_document(inspected);
    const core::Project& project = inspected.plan.search_project;
    if (!args.standalone && project.has_file) {
      report_service_view(register_plan_with_service(project, document), true);
    } else {
      ZU_TRY_VOID(serve_plan_in_foreground(std::move(document), args.open));
    }
  }
  return status;
}

}  // namespace

VerbResult planning_verb(int mode_number, PlanArgs args) {
  // A plan of many instances fills tens of megabytes in small blocks, and the first touch of each
  // 4 KB page cost more than the work that filled it.
  core::grow_heap_in_huge_pages();
  ZU_TRY(inspected, inspect_with_engine(args));
  VerbResult status = report_plan(static_cast<PlanningMode>(mode_number), args, inspected);
  leave_to_exit(std::move(inspected));
  return status;
}

VerbResult schema_verb(SchemaArgs args) {
  ZU_TRY(here, working_directory());
  auto host = open_project_for_target(args.target, here);
  ZU_TRY(loaded, core::load_project_workflows(args.target, here, {}, *host));
  auto& [home, workflow] = loaded;
  if (!core::parse_python_target(args.target)) ZU_TRY_VOID(core::read_project_file(home.root));
  core::HomeRefResolver resolver(home.root);
  ZU_TRY(schema, core::build_input_schema(core::JsonValue(workflow->document->inputs), &resolver));
  print_json(schema);
  return 0;
}

}  // namespace zu::cli
