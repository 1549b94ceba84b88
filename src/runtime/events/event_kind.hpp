#pragma once
// The kinds of run records, in their one fixed order (every table of kind names follows it); the name
// is a record's `event` member. Only the two terminal kinds may end an invocation.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zu::runtime {

enum class RunEventKind : std::uint8_t {
  cancel_requested = 0,
  scopes_updated,
  run_started,
  phase_planned,
  node_started,
  node_finished,
  node_failed,
  node_skipped,
  node_retry,
  call,
  call_waiting,
  call_admitted,
  budget_reserved,
  budget_settled,
  budget_refused,
  problem,
  run_finished,
  run_cancelled,
};

inline constexpr std::size_t kRunEventKindCount = 18;

inline constexpr std::array<std::string_view, kRunEventKindCount> kRunEventKindNames = {
    "cancel_requested", "scopes_updated", "run_started",     "phase_planned",  "node_started",  "node_finished",
    "node_failed",      "node_skipped",   "node_retry",      "call",           "call_waiting",  "call_admitted",
    "budget_reserved",  "budget_settled", "budget_refused",  "problem",        "run_finished",  "run_cancelled"};

constexpr std::string_view run_event_kind_name(RunEventKind kind) {
  return kRunEventKindNames[static_cast<std::size_t>(kind)];
}
constexpr bool is_terminal(RunEventKind kind) {
  return kind == RunEventKind::run_finished || kind == RunEventKind::run_cancelled;
}
std::optional<RunEventKind> run_event_kind_from_name(std::string_view name);

}  // namespace zu::runtime
