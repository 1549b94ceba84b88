/*
 * Turns the raw value of a step declaration into a Step, member by member, and returns the first
 * refusal met, carrying the label and the field's path. read_step_map reads each member with
 * read_step, which calls it back for a group's steps, so nesting in the document becomes recursion
 * here. The readers for rejection, regeneration and picking turn a word or a mapping into a kind,
 * plus the payload that kind needs. Readers share no state: each result is built locally and
 * handed up, and a Step becomes read-only when it enters the map.
 */
#include "core/project/step.hpp"

namespace zu::core {
namespace {

// `value` is null when the member is absent.
Result<Regeneration> read_regeneration(std::string_view label, const JsonValue* value, const FieldPath& path);
// Needed ahead of its definition because read_pick and read_regeneration both call it.
Result<KeepBest> read_keep_best(std::string_view label, const JsonValue* value, const FieldPath& path);

// The bare unexpected converts to a Result of whatever type the calling reader returns, so one
// helper serves them all.
std::unexpected<ErrorRecord> refuse(std::string_view label, const FieldPath& path, std::string_view problem) {
  return std::unexpected(field_error(label, path, problem));
}

// A written null counts as absent, so `pick: null` reads like no pick. True also means the pointer
// may be dereferenced.
bool is_set(const JsonValue* v) { return v && !v->is_null(); }

const JsonValue* set_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  return is_set(v) ? v : nullptr;
}

std::string unknown(const std::string& text) { return "unknown " + text; }

// Absent gives the default OnReject, which is Fail with no regeneration, the same value as the
// text "fail".
Result<OnReject> read_on_reject(std::string_view label, const JsonValue* value, const FieldPath& path) {
  if (!is_set(value)) return OnReject{};
  if (value->is_text()) {
    const std::string& t = value->as_text();
    if (t == "fail") return OnReject{OnRejectKind::Fail, std::nullopt};
    if (t == "continue") return OnReject{OnRejectKind::Continue, std::nullopt};
    if (t == "skip") return OnReject{OnRejectKind::Skip, std::nullopt};
    return refuse(label, path, unknown(t));
  }
  // A mapping without `regenerate` passes null on, and read_regeneration refuses it at the
  // member's own path.
  ZU_TRY(regeneration, read_regeneration(label, value->find("regenerate"), path.member("regenerate")));
  return OnReject{OnRejectKind::Regenerate, std::move(regeneration)};
}

// An absent pick stays empty instead of becoming Manual, so a Step still tells whether a pick was
// declared.
Result<std::optional<Pick>> read_pick(std::string_view label, const JsonValue* value, const FieldPath& path) {
  if (!is_set(value)) return std::nullopt;
  if (value->is_text()) {
    const std::string& t = value->as_text();
    if (t == "manual") return Pick{PickKind::Manual, std::nullopt};
    if (t == "first_accepted") return Pick{PickKind::FirstAccepted, std::nullopt};
    return refuse(label, path, unknown(t));
  }
  ZU_TRY(best, read_keep_best(label, value->find("best"), path.member("best")));
  return Pick{PickKind::Best, std::move(best)};
}

Result<std::vector<std::string>> read_independent_of(std::string_view label, const JsonValue* value,
                                                     const FieldPath& path) {
  // One name may stand without a list: `independent_of: draw` gives {"draw"}. Every other shape,
  // absence included, is left to read_text_list.
  if (is_set(value) && value->is_text()) return std::vector<std::string>{value->as_text()};
  return read_text_list(label, value, path);
}

Result<StepView> read_view(std::string_view label, const JsonValue* value, const FieldPath& path) {
  if (!is_set(value)) return StepView(false);
  if (value->is_bool()) return StepView(value->as_bool());
  if (value->is_text()) return StepView(value->as_text());
  return refuse(label, path, "a view is a boolean or a template");
}

Result<std::optional<double>> read_timeout(std::string_view label, const JsonValue* value, const FieldPath& path) {
  if (!is_set(value)) return std::nullopt;
  if (!value->is_number()) return refuse(label, path, "a timeout is a number");
  return value->number_as_double();
}

Result<Regeneration> read_regeneration(std::string_view label, const JsonValue* value, const FieldPath& path) {
  // Only a missing member is a null pointer. A written null is a value that is no object, so it
  // gets the second message.
  if (!value) return refuse(label, path, "a regeneration is a mapping");
  if (!value->is_object()) return refuse(label, path, "expected a mapping");
  Regeneration r;

  const FieldPath max_path = path.member("max");
  const JsonValue* max = value->find("max");
  // Text is kept unevaluated as the expression alternative of the variant; anything else has to
  // read as a count.
  if (max && max->is_text()) {
    r.max = max->as_text();
  } else {
    ZU_TRY(count, read_optional_count(label, max, max_path));
    // An absent max comes back as no count and is refused, so the 0 that Regeneration starts with
    // is replaced on every successful path.
    if (!count) return refuse(label, max_path, "max is required");
    r.max = *count;
  }

  const JsonValue* then = value->find("then");
  // Without `then` the kind stays Fail, the default of RegenerationThen.
  if (is_set(then)) {
    const FieldPath then_path = path.member("then");
    if (then->is_text()) {
      const std::string& t = then->as_text();
      if (t == "fail")
        r.then.kind = ThenKind::Fail;
      else if (t == "continue")
        r.then.kind = ThenKind::Continue;
      else if (t == "skip")
        r.then.kind = ThenKind::Skip;
      else
        return refuse(label, then_path, unknown(t));
    } else {
      ZU_TRY(keep_best, read_keep_best(label, then->find("keep_best"), then_path.member("keep_best")));
      // Kind and payload are set together, which keeps keep_best present exactly when the kind is
      // KeepBest.
      r.then = RegenerationThen{ThenKind::KeepBest, std::move(keep_best)};
    }
  }

  const JsonValue* feedback = value->find("feedback");
  if (is_set(feedback)) {
    if (!feedback->is_bool()) return refuse(label, path.member("feedback"), "not a boolean");
    r.feedback = feedback->as_bool();
  }

  const JsonValue* until = value->find("until");
  if (is_set(until)) {
    if (!until->is_text()) return refuse(label, path.member("until"), "expected text");
    r.until = until->as_text();
  }
  return r;
}

Result<KeepBest> read_keep_best(std::string_view label, const JsonValue* value, const FieldPath& path) {
  if (!value) return refuse(label, path, "keep_best is a mapping");
  if (!value->is_object()) return refuse(label, path, "expected a mapping");
  ZU_TRY(by, read_required_text(label, value->find("by"), path.member("by")));
  const JsonValue* order = value->find("order");
  // Lowest is the default, and only the text "highest" turns the order round.
  const bool highest = order && order->is_text() && order->as_text() == "highest";
  return KeepBest{std::move(by), highest ? KeepOrder::Highest : KeepOrder::Lowest};
}

}  // namespace

// The first step that fails ends the reading, and the map filled so far is dropped with it.
Result<SharedStepMap> read_step_map(std::string_view label, const JsonValue& mapping, const FieldPath& path) {
  auto map = std::make_shared<StepMap>();
  const JsonObject& members = mapping.as_object();
  map->reserve(members.size());
  for (const auto& [name, declaration] : members) {
    ZU_TRY(step, read_step(label, declaration, path.member(name)));
    map->insert_or_assign(name, std::make_shared<const Step>(std::move(step)));
  }
  // The map is writable only while it is filled here; the returned pointer is to const, so its
  // holders can share it.
  return SharedStepMap(std::move(map));
}

// Members are read in the order below, not in document order, and that decides which refusal is
// seen: with both `with` and `uses` malformed, the one about `with` is returned.
Result<Step> read_step(std::string_view label, const JsonValue& d, const FieldPath& path) {
  if (!d.is_object()) return refuse(label, path, "expected a mapping");
  Step s;

  {
    const FieldPath at = path.member("with");
    ZU_TRY(with, read_optional_mapping(label, d.find("with"), at));
    // The values are only checked here; the mapping is then stored as it was read. Extending the
    // path by the name makes a refusal point at the single input.
    for (const auto& [name, value] : with) ZU_TRY_VOID(read_plain_value(label, value, at.member(name)));
    s.with = std::move(with);
  }
  if (const JsonValue* v = set_member(d, "for_each")) {
    ZU_TRY_VOID(read_plain_value(label, *v, path.member("for_each")));
    s.for_each = *v;
  }
  if (const JsonValue* v = set_member(d, "matrix")) {
    const FieldPath at = path.member("matrix");
    if (!v->is_object()) return refuse(label, at, "expected a mapping");
    // Each axis is checked under its own path, so a bad value in axis `seed` of step `draw` is
    // reported below that axis and not at the matrix as a whole.
    for (const auto& [axis, value] : v->as_object()) ZU_TRY_VOID(read_plain_value(label, value, at.member(axis)));
    s.matrix = v->as_object();
  }
  // An absent `steps` leaves the pointer null, which marks a node step. An empty mapping gives a
  // map with no entries, so the step is still a group.
  if (const JsonValue* v = set_member(d, "steps")) {
    const FieldPath at = path.member("steps");
    if (!v->is_object()) return refuse(label, at, "a group's steps are a mapping");
    ZU_TRY(steps, read_step_map(label, *v, at));
    s.steps = std::move(steps);
  }
  {
    ZU_TRY(on_reject, read_on_reject(label, d.find("on_reject"), path.member("on_reject")));
    s.on_reject = std::move(on_reject);
  }
  // The null filter matters here: read_regeneration refuses a missing or null value, yet a step
  // may go without `regenerate`. read_on_reject and read_pick filter for themselves and take the
  // raw find result.
  if (const JsonValue* v = set_member(d, "regenerate")) {
    ZU_TRY(regeneration, read_regeneration(label, v, path.member("regenerate")));
    s.regenerate = std::move(regeneration);
  }
  {
    ZU_TRY(pick, read_pick(label, d.find("pick"), path.member("pick")));
    s.pick = std::move(pick);
  }
  {
    ZU_TRY(independent_of, read_independent_of(label, d.find("independent_of"), path.member("independent_of")));
    s.independent_of = std::move(independent_of);
  }
  {
    ZU_TRY(view, read_view(label, d.find("view"), path.member("view")));
    s.view = std::move(view);
  }
  {
    ZU_TRY(timeout, read_timeout(label, d.find("timeout"), path.member("timeout")));
    s.timeout = timeout;
  }
  {
    ZU_TRY(uses, read_optional_text(label, d.find("uses"), path.member("uses")));
    s.uses = std::move(uses);
  }
  // Stored whatever its shape, with no reader that could refuse it; only null is treated as
  // absent.
  if (const JsonValue* v = set_member(d, "if")) s.if_ = *v;
  {
    ZU_TRY(needs, read_text_list(label, d.find("needs"), path.member("needs")));
    s.needs = std::move(needs);
  }
  {
    ZU_TRY(as, read_optional_text(label, d.find("as"), path.member("as")));
    // Assigned only when given, so that an absent `as` keeps the default "item".
    if (as) s.as = std::move(*as);
  }
  {
    ZU_TRY(key, read_optional_text(label, d.find("key"), path.member("key")));
    s.key = std::move(key);
  }
  // Unlike the max of a regeneration, this one is not read as a count or required; the value is
  // kept as declared.
  if (const JsonValue* v = set_member(d, "max")) s.max = *v;
  {
    ZU_TRY(judges, read_optional_text(label, d.find("judges"), path.member("judges")));
    s.judges = std::move(judges);
  }
  {
    ZU_TRY(takes, read_optional_count(label, d.find("takes"), path.member("takes")));
    s.takes = takes;
  }
  {
    ZU_TRY(assertions, read_assertions(label, d.find("assert"), path.member("assert")));
    s.assert_ = std::move(assertions);
  }
  {
    const JsonValue* at = d.find("at");
    // Only the text "plan" sets the flag; absence leaves it false.
    s.at = at && at->is_text() && at->as_text() == "plan";
  }
  {
    ZU_TRY(budget, read_budget(label, d.find("budget"), path.member("budget")));
    s.budget = budget;
  }
  {
    ZU_TRY(concurrency, read_optional_count(label, d.find("concurrency"), path.member("concurrency")));
    s.concurrency = concurrency;
  }
  {
    ZU_TRY(route, read_optional_text(label, d.find("route"), path.member("route")));
    s.route = std::move(route);
  }
  {
    // `requires` is a C++20 keyword, so neither the local nor the field can carry the member's
    // plain name.
    ZU_TRY(requires_list, read_text_list(label, d.find("requires"), path.member("requires")));
    s.requires_ = std::move(requires_list);
  }
  {
    ZU_TRY(title, read_optional_text(label, d.find("title"), path.member("title")));
    s.title = std::move(title);
  }
  {
    ZU_TRY(description, read_optional_text(label, d.find("description"), path.member("description")));
    s.description = std::move(description);
  }
  return s;
}

}  // namespace zu::core
