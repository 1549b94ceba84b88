/*
 * Turns one run event into the ordered JSON members that follow a record's envelope. The entry
 * points all lead to std::visit with a Writer, whose overload for the kind held by the variant
 * puts that kind's members one by one. A const event is copied from, while one handed over gives
 * up its larger parts by move. An absent value is either written as null or left out altogether,
 * and which of the two applies is decided member by member.
 */
#include "runtime/events/run_event.hpp"

#include <concepts>
#include <type_traits>

namespace zu::runtime {

namespace {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;

// The event's own parts are moved into the record when the event itself is handed over, else copied.
template <typename T, typename Kind>
concept Of = std::same_as<std::remove_const_t<T>, Kind>;

// A field reached through a const event is itself const, so F is deduced const and the copy is
// chosen. From a mutable event the field is moved out and must not be read again, so a member can
// be given only once.
template <typename F>
JsonValue give(F& field) {
  if constexpr (std::is_const_v<F>) {
    return JsonValue(field);
  } else {
    return JsonValue(std::move(field));
  }
}

// A negative amount becomes 0 here: -5 micros is written as 0 dollars, while 1,500,000 micros pass
// through unchanged. Absent amounts are handled by optional_dollars, which writes null, so a
// reader can tell "none" from zero.
JsonValue dollars(core::Usd amount) { return core::micros_to_value(amount.micros < 0 ? core::Usd{} : amount); }
JsonValue optional_dollars(const std::optional<core::Usd>& amount) { return amount ? dollars(*amount) : JsonValue(); }
// Takes the text by const reference, so it copies even from an event that was handed over.
JsonValue text_or_null(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(); }

// The group as node_failed and node_skipped write it: uses, reads, ports, bindings, needs, judges.
void put_declaration(JsonObject& out, Of<NodeDeclaration> auto& d) {
  out.insert_or_assign("uses", give(d.uses));
  out.insert_or_assign("reads", core::text_list(d.reads));
  // The ports value is shared and const, so it is copied out and never moved; a null pointer is
  // written as null.
  out.insert_or_assign("ports", d.ports ? *d.ports : JsonValue());
  out.insert_or_assign("bindings", bindings_to_value(d.bindings));
  out.insert_or_assign("needs", core::text_list(d.needs));
  out.insert_or_assign("judges", text_or_null(d.judges));
}

// Holds only a reference to the target object, so it is cheap to build for one visit and must not
// outlive that object. The Of constraint lets one overload per kind accept both const and mutable
// events, and give then picks copy or move from that constness.
struct Writer {
  JsonObject& out;

  void put(std::string_view name, JsonValue value) { out.insert_or_assign(std::string(name), std::move(value)); }

  void operator()(Of<events::CancelRequested> auto& e) { put("source", give(e.source)); }
  void operator()(Of<events::ScopesUpdated> auto& e) {
    put("scopes", give(e.scopes));
    put("node_interface_bindings", give(e.node_interface_bindings));
    put("instances", give(e.instances));
    put("pending", give(e.pending));
  }
  void operator()(Of<events::RunStarted> auto& e) {
    put("workflow", give(e.workflow));
    // An unnamed run has no "name" member at all, whereas a run without a ceiling still gets
    // "ceiling_usd" as null.
    if (e.name) put("name", *e.name);
    put("created_at", give(e.created_at));
    put("resumed", e.resumed);
    put("ceiling_usd", optional_dollars(e.ceiling));
    put("charged_usd", dollars(e.charged));
    JsonObject estimate;
    // The estimates bypass dollars, so a negative bound stays negative in the record.
    estimate.emplace("low_usd", core::micros_to_value(e.estimate_low));
    estimate.emplace("high_usd", core::micros_to_value(e.estimate_high));
    put("estimate", JsonValue(std::move(estimate)));
    if (e.stand_in) put("stand_in", true);
    if (e.repeat) put("repeat", give(*e.repeat));
  }
  void operator()(Of<events::PhasePlanned> auto& e) {
    put("phase", e.phase);
    put("steps", e.steps);
    put("high_usd", dollars(e.high));
  }
  void operator()(Of<events::NodeStarted> auto& e) {
    put("id", give(e.id));
    put("path", give(e.path));
    put("step", give(e.step));
    JsonList take;
    take.reserve(e.take.size());
    for (std::uint32_t t : e.take) take.emplace_back(t);
    put("take", JsonValue(std::move(take)));
    put("identity", text_or_null(e.identity));
    // The declaration is written out here instead of through put_declaration because the order
    // differs: "reads" comes last, after "judges", and "identity" goes before the group.
    put("uses", e.declaration.uses);
    put("ports", e.declaration.ports ? *e.declaration.ports : JsonValue());
    put("bindings", bindings_to_value(e.declaration.bindings));
    put("needs", core::text_list(e.declaration.needs));
    put("judges", text_or_null(e.declaration.judges));
    put("reads", core::text_list(e.declaration.reads));
    JsonObject routes;
    // If a capability is listed twice, the later route replaces the earlier one but stays at the
    // first one's place.
    for (const auto& [capability, route] : e.routes) routes.insert_or_assign(capability, JsonValue(route));
    put("routes", JsonValue(std::move(routes)));
    put("with", give(e.with));
  }
  void operator()(Of<events::NodeFinished> auto& e) {
    put("id", give(e.id));
    put("path", give(e.path));
    put("cache", e.cache_hit ? "hit" : "miss");
    put("outputs", give(e.outputs));
    put("facts", give(e.facts));
    put("duration_ms", e.duration_ms);
  }
  void operator()(Of<events::NodeFailed> auto& e) {
    put("id", give(e.id));
    put("path", give(e.path));
    put("error", text_or_null(e.error));
    put("code", text_or_null(e.code));
    // Facts, duration and declaration are each left out when absent. The declaration's six members
    // are put directly into the record, not nested under a name of their own.
    if (e.facts) put("facts", give(*e.facts));
    if (e.duration_ms) put("duration_ms", *e.duration_ms);
    if (e.declaration) put_declaration(out, *e.declaration);
  }
  void operator()(Of<events::NodeSkipped> auto& e) {
    put("id", give(e.id));
    put("path", give(e.path));
    if (e.reason) put("reason", *e.reason);
    // A blocked step gets "blocked": true and an "error" only when there is one. A step that is
    // not blocked has no "blocked" member, but its "error" is written even when null.
    if (e.blocked) {
      put("blocked", true);
      if (e.error) put("error", *e.error);
    } else {
      put("error", text_or_null(e.error));
    }
    if (e.facts) put("facts", give(*e.facts));
    if (e.duration_ms) put("duration_ms", *e.duration_ms);
    if (e.declaration) put_declaration(out, *e.declaration);
  }
  void operator()(Of<events::NodeRetry> auto& e) {
    put("id", give(e.id));
    put("attempt", e.attempt);
    put("error", give(e.error));
  }
  void operator()(Of<events::Call> auto& e) {
    put("id", give(e.id));
    put("capability", give(e.capability));
    put("route", give(e.route));
    put("call", give(e.call));
    put("cached", e.cached);
    put("cost_usd", optional_dollars(e.cost));
    if (e.stand_in) put("stand_in", true);
  }
  // Waiting and admitted calls have the same four members. The parameter is unconstrained, so it
  // keeps the event's constness and give still chooses rightly.
  void wait(auto& e) {
    put("id", give(e.id));
    put("capability", give(e.capability));
    put("route", give(e.route));
    put("call", give(e.call));
  }
  void operator()(Of<events::CallWaiting> auto& e) { wait(e); }
  void operator()(Of<events::CallAdmitted> auto& e) { wait(e); }
  void operator()(Of<events::BudgetReserved> auto& e) {
    put("node_id", give(e.node_id));
    put("amount_usd", dollars(e.amount));
    if (e.call) put("call", *e.call);
  }
  void operator()(Of<events::BudgetSettled> auto& e) {
    put("node_id", give(e.node_id));
    put("charged_usd", dollars(e.charged));
    put("reported", e.reported);
    if (e.reason) put("reason", give(*e.reason));
  }
  void operator()(Of<events::BudgetRefused> auto& e) {
    put("node_id", give(e.node_id));
    put("needed_usd", dollars(e.needed));
    put("remaining_usd", dollars(e.remaining));
    put("ceiling_usd", optional_dollars(e.ceiling));
  }
  void operator()(Of<events::Problem> auto& e) {
    put("where", give(e.where));
    put("message", give(e.message));
  }
  void operator()(Of<events::RunFinished> auto& e) {
    put("ok", e.ok);
    put("incomplete", e.incomplete);
    put("stopped", text_or_null(e.stopped));
    put("charged_usd", dollars(e.charged));
    put("failed", core::text_list(e.failed));
    put("outputs", give(e.outputs));
  }
  void operator()(Of<events::RunCancelled> auto& e) {
    put("reason", give(e.reason));
    put("charged_usd", dollars(e.charged));
  }
};

}  // namespace

// The visited alternative is const here, so its parts are copied and the caller's event stays
// whole.
void put_run_event_members(JsonObject& out, const RunEvent& event) { std::visit(Writer{out}, event); }

// Inside the function the named parameter is a mutable lvalue, so the visitor sees mutable fields
// and give moves them. The caller's event is left with emptied or unspecified parts.
void put_run_event_members(JsonObject& out, RunEvent&& event) { std::visit(Writer{out}, event); }

JsonObject run_event_members(const RunEvent& event) {
  JsonObject out;
  put_run_event_members(out, event);
  return out;
}

JsonObject run_event_members(RunEvent&& event) {
  JsonObject out;
  // Without std::move the named parameter would bind to the const overload and the parts would be
  // copied after all.
  put_run_event_members(out, std::move(event));
  return out;
}

}  // namespace zu::runtime
