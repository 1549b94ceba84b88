/*
 * Works out what callers need from finished graph records: display names of states and source
 * kinds, waiting and reading ids, price totals, and the rule a rejecting verdict follows. The
 * functions take their records as const and return fresh values, so none depends on an earlier
 * call. The exception is the rejection rule, which comes back as a reference.
 */
#include "core/expand/graph.hpp"

#include <unordered_set>

namespace zu::core {

std::vector<Problem> dedup_problems(const std::vector<Problem>& problems) {
  struct Hash {
    std::size_t operator()(const Problem& p) const noexcept {
      // A plain xor would hash every problem with equal `where` and `message` to 0; multiplying
      // one side first makes the order of the two texts count.
      return std::hash<std::string_view>{}(p.where) * 1000003u ^ std::hash<std::string_view>{}(p.message);
    }
  };
  std::unordered_set<Problem, Hash> seen;
  std::vector<Problem> out;
  for (const Problem& p : problems) {
    if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

std::string_view instance_state_name(InstanceState state) {
  switch (state) {
    case InstanceState::Planned: return "planned";
    case InstanceState::Maybe: return "maybe";
    case InstanceState::Absent: return "absent";
    case InstanceState::Blocked: return "blocked";
    case InstanceState::Failed: return "failed";
    case InstanceState::Done: return "done";
  }
  return "planned";
}

std::string_view source_kind_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::Output: return "output";
    case SourceKind::Fact: return "fact";
    case SourceKind::ScopeInput: return "scope_input";
    case SourceKind::ScopeOutput: return "scope_output";
  }
  return "output";
}

PendingSet instance_waiting_set(const Instance& instance) {
  PendingSet ids;
  for (const auto& [name, value] : instance.with) collect_pending_ids(value, ids);
  return ids;
}

PendingSet instance_reads_set(const Instance& instance) {
  PendingSet ids = instance.read_set;
  for (const auto& [name, value] : instance.with) collect_pending_ids(value, ids);
  ids.insert(instance.needs.begin(), instance.needs.end());
  // Erased last, since the read set, the pending values or the needs may each have brought the
  // instance's own id in.
  ids.erase(instance.id);
  return ids;
}

Usd instance_low_usd(const Instance& instance) {
  Usd sum;
  for (const PriceLine& line : instance.price_lines) sum += line.low;
  return sum;
}

Usd instance_high_usd(const Instance& instance) {
  Usd sum;
  for (const PriceLine& line : instance.price_lines) sum += line.high;
  return sum;
}

Usd repeat_worst_case(const PendingRepeat& repeat) {
  return repeat.item_high * static_cast<std::int64_t>(repeat.max);
}

// The reference points into the instance's shared rule or at one static default, so a caller must
// not keep it beyond the instance's hold on that rule.
const OnReject& instance_on_reject(const Instance& instance) {
  static const OnReject fails;
  return instance.on_reject ? *instance.on_reject : fails;
}

bool makes_paid_calls(const NodeType& type) {
  return type.spec && (type.spec->capability || !type.spec->calls.empty());
}

}  // namespace zu::core
