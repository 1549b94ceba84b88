/*
 * Builds step outcomes from the instance context, from fresh outputs or from the store. What
 * complete_step_result saves under a result identity is what reuse_stored_result later loads under
 * the same identity, so saving comes after the verdict check and the encoding of the outputs. The
 * cost travels beside the facts in a field of its own and is put into them last on both roads, so
 * fresh and reused results show it alike.
 */
#include "runtime/executor/step_results.hpp"

#include "runtime/store/records/result_record.hpp"
#include "runtime/store/step_output.hpp"

namespace zu::runtime {

namespace {

constexpr std::string_view kCostFact = "cost_usd";

// The match is exact: a verdict that is absent, not text, or written "Accept" counts as none.
bool has_verdict(const core::JsonObject& facts) {
  auto it = facts.find("verdict");
  if (it == facts.end() || !it->second.is_text()) return false;
  const std::string& verdict = it->second.as_text();
  return verdict == "accept" || verdict == "reject";
}

// Sets `cost_usd` in its place when the facts hold one, else appends it.
void set_cost_fact(core::JsonObject& facts, std::optional<core::Usd> cost) {
  // An unknown cost becomes an explicit null, so the fact is there either way.
  core::JsonValue value = cost ? core::micros_to_value(*cost) : core::JsonValue(nullptr);
  facts[std::string(kCostFact)] = std::move(value);
}

}  // namespace

StepOutcome select_first_candidate(const InstanceContext& context) {
  auto it = context.with.find("first_of");
  if (it != context.with.end() && it->second.is_list()) {
    const core::ValueList& candidates = it->second.as_list();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const core::Value& candidate = candidates[i];
      // With null, a failed value and "x" in the list, the first two are passed over and "x" is
      // returned with `chosen` 2, its zero-based position in the whole list.
      if (candidate.is_null() || candidate.is_missing() || candidate.is_failed()) continue;
      StepOutcome outcome;
      outcome.outputs.insert({"value", candidate});
      outcome.facts.insert({"chosen", core::JsonValue(static_cast<std::uint64_t>(i))});
      return outcome;
    }
  }
  return skipped_outcome("no candidate exists");
}

AttemptResult complete_step_result(const Store& store, const InstanceContext& context, core::ValueObject outputs,
                                   core::JsonObject facts, std::optional<core::Usd> charged) {
  // A node cannot report the engine's fact; should one reach here, the record must not keep it.
  facts.erase(std::string(kCostFact));
  // Stands before the record is built, so a judge without a verdict leaves nothing for a later run
  // to reuse.
  if (context.node_type && context.node_type->judge && !has_verdict(facts))
    return failed_attempt(context.node_type->name + " is a judge and reported no verdict", ErrorCode::invalid_params,
                          std::move(facts));
  if (context.result_identity) {
    ResultRecord record;
    record.identity = *context.result_identity;
    record.type = context.type_identity;
    for (const auto& [port, value] : outputs) {
      auto encoded = encode_step_output(value);
      if (!encoded) return failed_attempt(std::move(encoded).error(), ErrorCode::invalid_params, std::move(facts));
      record.outputs.insert({port, std::move(*encoded)});
    }
    // Copied, not moved, because the outcome below still needs the facts.
    record.facts = facts;
    record.read = context.read_files;
    record.cost_usd = charged;
    if (auto saved = save_result_record(store, record); !saved)
      return engine_fault_attempt(saved.error().message(), std::move(facts));
  }
  set_cost_fact(facts, charged);
  AttemptResult result;
  result.outcome.outputs = std::move(outputs);
  result.outcome.facts = std::move(facts);
  return result;
}

std::optional<AttemptResult> reuse_stored_result(const Store& store, const InstanceContext& context) {
  if (!context.result_identity) return std::nullopt;
  auto record = load_result_record(store, *context.result_identity, context.read_files);
  if (!record) return std::nullopt;
  AttemptResult result;
  result.fresh = false;
  for (const auto& [port, output] : record->outputs) {
    auto value = step_output_value(output, store);
    // One output that cannot be rebuilt discards the whole record, and the caller runs the step
    // instead.
    if (!value) return std::nullopt;
    result.outcome.outputs.insert({port, std::move(*value)});
  }
  result.outcome.facts = std::move(record->facts);
  set_cost_fact(result.outcome.facts, record->cost_usd);
  return result;
}

}  // namespace zu::runtime
