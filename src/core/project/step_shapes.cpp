/*
 * Walks a raw steps mapping and collects a message for each step whose keys do not go together.
 * check_step_shapes descends into a group before judging the group itself, and broken_rule tries
 * its rules in a fixed order, the first broken one speaking for the step. Its message is a view of
 * a literal or of the caller's scratch string, so it is copied into the problem list before the
 * next step is judged.
 */
#include "core/project/step_shapes.hpp"

#include "core/documents/truthy.hpp"

namespace zu::core {
namespace {

const JsonValue* shape_set_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  return v && !v->is_null() ? v : nullptr;
}

bool truthy_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  return v && is_truthy(*v);
}

bool is_text(const JsonValue* v, std::string_view text) { return v && v->is_text() && v->as_text() == text; }

// The first rule the step breaks, or an empty text.
std::string_view broken_rule(const JsonValue& d, std::string& scratch) {
  const bool has_uses = shape_set_member(d, "uses");
  const bool is_group = shape_set_member(d, "steps");
  // Equal flags cover two mistakes at once: both keys given, or neither.
  if (has_uses == is_group) return "a step has either uses: (a node type) or steps: (a group)";
  if (shape_set_member(d, "for_each") && shape_set_member(d, "matrix"))
    return "a step repeats over for_each: or matrix:, not both";
  if (is_group) {
    for (std::string_view key : {"judges", "takes", "pick", "route", "at"})
      if (shape_set_member(d, key)) {
        // This text is built at run time, so it has to live in the caller's string; a view of a
        // local would dangle after the return.
        scratch = std::string(key) + ": applies to a node step, not a group";
        return scratch;
      }
    // Asks for truth, not presence, so a falsy `with` passes on a group.
    if (truthy_member(d, "with")) return "with: applies to a node step, not a group";
    const JsonValue* regenerate = d.find("regenerate");
    if (regenerate && regenerate->is_object() && !shape_set_member(*regenerate, "until"))
      return "a group's regenerate: needs until:";
  } else if (shape_set_member(d, "regenerate")) {
    return "regenerate: on a step is written on its judge, as on_reject: { regenerate: ... }; a group takes "
           "regenerate: { max, until }";
  }
  const JsonValue* on_reject = shape_set_member(d, "on_reject");
  // "fail" is also what an absent on_reject means, so it is let through without a judge.
  if (on_reject && !is_text(on_reject, "fail") && !shape_set_member(d, "judges"))
    return "on_reject: belongs on a judge (a step with judges:)";
  if (shape_set_member(d, "pick") && !shape_set_member(d, "takes"))
    return "pick: chooses among takes:, so it needs takes:";
  if (is_text(d.find("at"), "plan") &&
      (truthy_member(d, "takes") || truthy_member(d, "judges") || truthy_member(d, "route")))
    return "an at: plan step is free, local and deterministic";
  if (on_reject && on_reject->is_object()) {
    const JsonValue* regenerate = on_reject->find("regenerate");
    if (regenerate && regenerate->is_object() && truthy_member(*regenerate, "until"))
      return "a judge's regenerate: ends on its own verdict; until: is for groups";
  }
  return {};
}

}  // namespace

void check_step_shapes(const JsonValue& steps, const FieldPath& path, std::vector<std::string>& problems) {
  if (!steps.is_object()) return;
  std::string scratch;
  for (const auto& [name, d] : steps.as_object()) {
    if (!d.is_object()) continue;
    const FieldPath at = path.member(name);
    if (const JsonValue* inner = d.find("steps"); inner && inner->is_object()) {
      const std::size_t before = problems.size();
      check_step_shapes(*inner, at.member("steps"), problems);
      // With 2 problems before and 3 after, a step inside is at fault and the group is passed
      // over; only an unchanged count lets the group's own rules run.
      if (problems.size() != before) continue;
    }
    std::string_view message = broken_rule(d, scratch);
    if (message.empty()) continue;
    std::string problem = at.text();
    problem += ": ";
    problem += message;
    problems.push_back(std::move(problem));
  }
}

}  // namespace zu::core
