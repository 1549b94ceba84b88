/*
 * Chooses what to serve from the arguments and hands it to a viewer that blocks. `view_document`
 * plans a target or reads a saved plan, and `view_verb` passes the result on with the run folder,
 * still unread. Planning and serving are called through `ViewOps`, so a caller can supply its own.
 */
#include "cli/verbs/view/view_verb.hpp"

#include "cli/verbs/planning/planning_verb.hpp"
#include "cli/verbs/view_hooks/foreground_viewer.hpp"
#include "core/util/regular_file.hpp"

namespace zu::cli {

core::Result<std::optional<core::JsonValue>> view_document(const ViewArgs& args, const ViewOps& ops) {
  if (args.target) {
    PlanArgs plan;
    plan.target = *args.target;
    plan.inputs = args.inputs;
    plan.routes = args.routes;
    plan.arg = args.arg;
    plan.input_flags = args.input_flags;
    plan.max_usd = args.max_usd;
    ZU_TRY(document, ops.plan_for_view(plan));
    return std::optional<core::JsonValue>(std::move(document));
  }
  // There is no target from here on, so input flags are refused before a saved plan is opened.
  if (!args.input_flags.empty()) return core::fail(core::ErrorClass::Command, kFlagsNeedTarget);
  // An empty optional is a success: the run folder may be the source, and with neither given
  // `view_block_on` reports the missing source.
  if (!args.plan) return std::optional<core::JsonValue>{};
  auto text = core::read_regular_file(*args.plan, core::kMaxDocumentBytes);
  if (!text) return core::fail(core::ErrorClass::Io, "saved plan: " + text.error());
  auto parsed = core::parse_json(*text);
  if (!parsed) return core::fail(core::ErrorClass::Document, kSavedPlanNotJson);
  return std::optional<core::JsonValue>(std::move(*parsed));
}

VerbResult view_verb(ViewArgs args, const ViewOps& ops) {
  ZU_TRY(document, view_document(args, ops));
  std::optional<std::filesystem::path> run;
  if (args.run) run = std::filesystem::path(*args.run);
  ZU_TRY_VOID(ops.view_block_on(std::move(document), std::move(run), args.port, args.open));
  return 0;
}

VerbResult view_verb(ViewArgs args) {
  ViewOps ops;
  ops.plan_for_view = [](const PlanArgs& plan) { return plan_for_view(plan); };
  // The lambda lets the default `opener` apply, which a `std::function` signature cannot carry.
  ops.view_block_on = [](std::optional<core::JsonValue> plan, std::optional<std::filesystem::path> run,
                         std::uint16_t port, bool open) { return view_block_on(std::move(plan), std::move(run), port, open); };
  return view_verb(std::move(args), ops);
}

}  // namespace zu::cli
