/*
 * Turns a planned instance and the tables resolved for it into the context its run reads.
 * Preparation first refuses an instance whose with-values still wait on something, then picks the
 * body that matches the type's origin, and only then copies the fields and works out the call
 * bounds. Each refusal is returned as text, and no half-filled context gets out. The paid calls of
 * the instance later take their own copy of the parts they need.
 */
#include "runtime/executor/instance_context.hpp"

#include "runtime/store/step_output.hpp"

namespace zu::runtime {

namespace {

// Searches lists, objects and collections to any depth and stops at the first handle found. Kinds
// that are not listed count as holding none.
bool holds_step_handle(const core::Value& value) {
  switch (value.kind()) {
    case core::ValueKind::Step:
      return true;
    case core::ValueKind::List:
      for (const auto& item : value.as_list())
        if (holds_step_handle(item)) return true;
      return false;
    case core::ValueKind::Object:
      for (const auto& [name, member] : value.as_object())
        if (holds_step_handle(member)) return true;
      return false;
    case core::ValueKind::Collection:
      for (const auto& entry : value.as_collection().entries)
        if (holds_step_handle(entry.value)) return true;
      return false;
    default:
      return false;
  }
}

}  // namespace

// Works in two passes: the first only decides whether anything waits, the second gathers the ids
// of all values into one set, so an id used by two values is named once. With ids a and b pending,
// instance s gives "s cannot run yet: it waits on a, b".
std::optional<std::string> instance_not_ready(const std::string& id, const core::ValueObject& with) {
  bool waits = false;
  for (const auto& [name, value] : with) {
    core::PendingSet one;
    core::collect_pending_ids(value, one);
    if (!one.empty() || holds_step_handle(value)) {
      waits = true;
      break;
    }
  }
  if (!waits) return std::nullopt;
  core::PendingSet ids;
  for (const auto& [name, value] : with) core::collect_pending_ids(value, ids);
  std::string named;
  for (const auto& one : ids) {
    if (!named.empty()) named += ", ";
    named += one;
  }
  // Reached with no ids when a step handle alone made the instance wait.
  if (named.empty()) named = "a value no step produces";
  return id + " cannot run yet: it waits on " + named;
}

// The type's body kind selects the case, and its origin must then fit: Python needs a built-in,
// Project a project type. A mismatch is refused here, before anything tries to run it.
std::expected<StepBody, std::string> choose_step_body(const core::NodeType& type, std::string_view uses) {
  const auto* builtin = std::get_if<core::BuiltinOrigin>(&type.origin);
  const auto* project = std::get_if<core::ProjectOrigin>(&type.origin);
  switch (type.body) {
    case core::BodyKind::Capability:
      if (!type.spec || !type.spec->capability)
        return std::unexpected(std::string(uses) + " is a paid type with no capability");
      return StepBody{StepBody::Capability{*type.spec->capability}};
    case core::BodyKind::Python:
      if (!builtin) return std::unexpected(std::string(uses) + " is a project type, not a built-in");
      // A built-in named resize with major 2 becomes "zu/resize@2".
      return StepBody{StepBody::Builtin{"zu/" + builtin->name + "@" + std::to_string(builtin->major)}};
    case core::BodyKind::Engine:
      // A catalog type of the engine's body with no row in the engine's table has no implementation.
      if (auto engine = builtin ? core::engine_body_named(builtin->name) : std::nullopt)
        return StepBody{StepBody::Engine{*engine}};
      return StepBody{StepBody::None{}};
    case core::BodyKind::None:
      return StepBody{StepBody::None{}};
    case core::BodyKind::Project:
      if (!project) return std::unexpected(std::string(uses) + " is a built-in, not a project type");
      return StepBody{StepBody::Project{project->module, project->attribute}};
  }
  // The cases above all return, so this is reached only by a value outside those listed; it gives
  // the function a result on that path too.
  return StepBody{StepBody::None{}};
}

// Order matters: the spec pointer is tested before the loop over its calls dereferences it, and
// the with-values are known to be complete before a bound is read from them. The instance is only
// read; the tables are moved out of the caller's argument.
std::expected<InstanceContext, std::string> prepare_step(const core::Instance& instance, RunStepTables tables) {
  if (auto waits = instance_not_ready(instance.id, instance.with)) return std::unexpected(std::move(*waits));
  if (!instance.node_type || !instance.node_type->spec) return std::unexpected(instance.uses + " has no node type");
  const core::NodeType& type = *instance.node_type;
  auto body = choose_step_body(type, instance.uses);
  if (!body) return std::unexpected(std::move(body).error());
  InstanceContext context;
  context.timeout_s = tables.timeout_s;
  context.id = instance.id;
  context.path = instance.path;
  context.step = instance.step;
  context.take = instance.take;
  context.uses = instance.uses;
  context.type_identity = type.identity;
  context.with = instance.with;
  for (const auto& [capability, count] : type.spec->calls) {
    std::uint32_t bound = count.fixed;
    // The bound comes from the with-value the type names. A missing value, one that is not a
    // number, zero, a negative or NaN leaves it at 0, and a fraction is cut off, so 3.7 gives 3.
    if (count.kind == core::CallCount::Kind::Param) {
      bound = 0;
      auto given = instance.with.find(count.param);
      if (given != instance.with.end() && given->second.is_number() && given->second.as_number() > 0)
        bound = given->second.as_number() >= 4294967295.0 ? 4294967295u
                                                          : static_cast<std::uint32_t>(given->second.as_number());
    }
    context.declared_calls.insert({capability, bound});
  }
  for (const auto& [capability, bound] : instance.routes)
    context.routes.insert({capability, StepRoute{bound.route, bound.fingerprint}});
  context.concurrency = std::move(tables.concurrency);
  context.resources = std::move(tables.resources);
  context.tools = std::move(tables.tools);
  context.budgets = std::move(tables.budgets);
  context.key = instance.key;
  context.result_identity = instance.identity;
  context.take_anchor = std::move(tables.take_anchor);
  context.picked_digest = std::move(tables.picked_digest);
  context.body = std::move(*body);
  context.read_files = instance_read_files(instance.with);
  context.node_type = type.spec;
  return context;
}

ReadSet instance_read_files(const core::ValueObject& with) { return file_digests_by_port(with); }

// The tables are copied, not moved, since the context is shared and may serve further calls. The
// type name stays empty for a context without a node type; one made by prepare_step has it set.
StepCallContext call_context_for_instance(const InstanceContext& context, std::optional<StopSignal> stop) {
  StepCallContext call;
  call.id = context.id;
  call.path = context.path;
  call.step = context.step;
  call.type_name = context.node_type ? context.node_type->name : std::string();
  call.take = context.take;
  call.declared_calls = context.declared_calls;
  call.routes = context.routes;
  call.concurrency = context.concurrency;
  call.budgets = context.budgets;
  call.stop = std::move(stop);
  return call;
}

}  // namespace zu::runtime
