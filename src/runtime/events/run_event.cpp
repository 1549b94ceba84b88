#include "runtime/events/run_event.hpp"

namespace zu::runtime {

namespace {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;

JsonValue dollars(core::Usd amount) { return core::micros_to_value(amount.micros < 0 ? core::Usd{} : amount); }
JsonValue optional_dollars(const std::optional<core::Usd>& amount) { return amount ? dollars(*amount) : JsonValue(); }
JsonValue text_or_null(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(); }

JsonValue texts(const std::vector<std::string>& items) {
  JsonList out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return JsonValue(std::move(out));
}

JsonValue bindings(const std::vector<Binding>& items) {
  JsonList out;
  out.reserve(items.size());
  for (const Binding& b : items) out.push_back(binding_to_value(b));
  return JsonValue(std::move(out));
}

// The group as node_failed and node_skipped write it: uses, reads, ports, bindings, needs, judges.
void put_declaration(JsonObject& out, const NodeDeclaration& d) {
  out.insert_or_assign("uses", JsonValue(d.uses));
  out.insert_or_assign("reads", texts(d.reads));
  out.insert_or_assign("ports", d.ports);
  out.insert_or_assign("bindings", bindings(d.bindings));
  out.insert_or_assign("needs", texts(d.needs));
  out.insert_or_assign("judges", text_or_null(d.judges));
}

struct Writer {
  JsonObject out;

  void put(std::string_view name, JsonValue value) { out.insert_or_assign(std::string(name), std::move(value)); }

  void operator()(const events::CancelRequested& e) { put("source", e.source); }
  void operator()(const events::ScopesUpdated& e) {
    put("scopes", e.scopes);
    put("node_interface_bindings", e.node_interface_bindings);
    put("instances", e.instances);
    put("pending", e.pending);
  }
  void operator()(const events::RunStarted& e) {
    put("workflow", e.workflow);
    if (e.name) put("name", *e.name);
    put("created_at", e.created_at);
    put("resumed", e.resumed);
    put("ceiling_usd", optional_dollars(e.ceiling));
    put("charged_usd", dollars(e.charged));
    JsonObject estimate;
    estimate.emplace("low_usd", core::micros_to_value(e.estimate_low));
    estimate.emplace("high_usd", core::micros_to_value(e.estimate_high));
    put("estimate", JsonValue(std::move(estimate)));
    if (e.stand_in) put("stand_in", true);
    if (e.repeat) put("repeat", *e.repeat);
  }
  void operator()(const events::PhasePlanned& e) {
    put("phase", e.phase);
    put("steps", e.steps);
    put("high_usd", dollars(e.high));
  }
  void operator()(const events::NodeStarted& e) {
    put("id", e.id);
    put("path", e.path);
    put("step", e.step);
    JsonList take;
    take.reserve(e.take.size());
    for (std::uint32_t t : e.take) take.emplace_back(t);
    put("take", JsonValue(std::move(take)));
    put("identity", text_or_null(e.identity));
    put("uses", e.declaration.uses);
    put("ports", e.declaration.ports);
    put("bindings", bindings(e.declaration.bindings));
    put("needs", texts(e.declaration.needs));
    put("judges", text_or_null(e.declaration.judges));
    put("reads", texts(e.declaration.reads));
    JsonObject routes;
    for (const auto& [capability, route] : e.routes) routes.insert_or_assign(capability, JsonValue(route));
    put("routes", JsonValue(std::move(routes)));
    put("with", JsonValue(e.with));
  }
  void operator()(const events::NodeFinished& e) {
    put("id", e.id);
    put("path", e.path);
    put("cache", e.cache_hit ? "hit" : "miss");
    put("outputs", JsonValue(e.outputs));
    put("facts", JsonValue(e.facts));
    put("duration_ms", e.duration_ms);
  }
  void operator()(const events::NodeFailed& e) {
    put("id", e.id);
    put("path", e.path);
    put("error", text_or_null(e.error));
    put("code", text_or_null(e.code));
    if (e.facts) put("facts", JsonValue(*e.facts));
    if (e.duration_ms) put("duration_ms", *e.duration_ms);
    if (e.declaration) put_declaration(out, *e.declaration);
  }
  void operator()(const events::NodeSkipped& e) {
    put("id", e.id);
    put("path", e.path);
    if (e.reason) put("reason", *e.reason);
    if (e.blocked) {
      put("blocked", true);
      if (e.error) put("error", *e.error);
    } else {
      put("error", text_or_null(e.error));
    }
    if (e.facts) put("facts", JsonValue(*e.facts));
    if (e.duration_ms) put("duration_ms", *e.duration_ms);
    if (e.declaration) put_declaration(out, *e.declaration);
  }
  void operator()(const events::NodeRetry& e) {
    put("id", e.id);
    put("attempt", e.attempt);
    put("error", e.error);
  }
  void operator()(const events::Call& e) {
    put("id", e.id);
    put("capability", e.capability);
    put("route", e.route);
    put("call", e.call);
    put("cached", e.cached);
    put("cost_usd", optional_dollars(e.cost));
    if (e.stand_in) put("stand_in", true);
  }
  template <typename Wait>
  void wait(const Wait& e) {
    put("id", e.id);
    put("capability", e.capability);
    put("route", e.route);
    put("call", e.call);
  }
  void operator()(const events::CallWaiting& e) { wait(e); }
  void operator()(const events::CallAdmitted& e) { wait(e); }
  void operator()(const events::BudgetReserved& e) {
    put("node_id", e.node_id);
    put("amount_usd", dollars(e.amount));
    if (e.call) put("call", *e.call);
  }
  void operator()(const events::BudgetSettled& e) {
    put("node_id", e.node_id);
    put("charged_usd", dollars(e.charged));
    put("reported", e.reported);
  }
  void operator()(const events::BudgetRefused& e) {
    put("node_id", e.node_id);
    put("needed_usd", dollars(e.needed));
    put("remaining_usd", dollars(e.remaining));
    put("ceiling_usd", optional_dollars(e.ceiling));
  }
  void operator()(const events::Problem& e) {
    put("where", e.where);
    put("message", e.message);
  }
  void operator()(const events::RunFinished& e) {
    put("ok", e.ok);
    put("incomplete", e.incomplete);
    put("stopped", text_or_null(e.stopped));
    put("charged_usd", dollars(e.charged));
    put("failed", texts(e.failed));
    put("outputs", JsonValue(e.outputs));
  }
  void operator()(const events::RunCancelled& e) {
    put("reason", e.reason);
    put("charged_usd", dollars(e.charged));
  }
};

}  // namespace

JsonObject run_event_members(const RunEvent& event) {
  Writer writer;
  std::visit(writer, event);
  return std::move(writer.out);
}

}  // namespace zu::runtime
