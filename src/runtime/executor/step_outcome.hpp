#pragma once
// What every road that runs a step ends in: the step's outcome (finished, failed or skipped, with
// outputs, facts and a text), and one attempt's result around it (the engine's own fault, whether the
// step ran now, whether a retry may help, the error code), with the builders of failed outcomes.

#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "core/value/value.hpp"
#include "runtime/protocol/error_code.hpp"

namespace zu::runtime {

enum class StepOutcomeKind : unsigned char { Finished, Failed, Skipped };

struct StepOutcome {
  core::ValueObject outputs;         // empty for a failure
  core::JsonObject facts;
  std::optional<std::string> text;   // the failure's message or the skip reason
  StepOutcomeKind kind = StepOutcomeKind::Finished;

  bool finished() const { return kind == StepOutcomeKind::Finished; }
  bool failed() const { return kind == StepOutcomeKind::Failed; }
  bool skipped() const { return kind == StepOutcomeKind::Skipped; }
};

struct AttemptResult {
  StepOutcome outcome;
  std::optional<std::string> engine_fault;  // only on failures coded `internal`
  bool fresh = true;       // false only for an outcome rebuilt from a stored result
  bool retryable = false;  // only for the node's own `node_error`
  std::optional<ErrorCode> code;
  // Set only when run admission refused the attempt: the one `cancelled` that means the run stops.
  // A node's own `cancelled` is a failure of the step like any other.
  bool admission_refused = false;
};

StepOutcome new_step_failure(std::string message);
StepOutcome skipped_outcome(std::string reason);

// A failed attempt of the engine's own wording: no code unless given, not retryable.
AttemptResult failed_attempt(std::string message, std::optional<ErrorCode> code = std::nullopt,
                             core::JsonObject facts = {});
// A fault of the engine itself: the text as message and engine fault, code `internal`.
AttemptResult engine_fault_attempt(std::string text, core::JsonObject facts = {});

// An engine failure met while running a step: a fault (code `internal`) or a plain message (no code).
struct EngineFailure {
  std::string text;
  bool fault = false;
};
AttemptResult step_outcome_from_engine_failure(EngineFailure failure);

// "the run was stopped", the engine's text for a step that a stop reached.
inline constexpr std::string_view kRunStoppedText = "the run was stopped";

}  // namespace zu::runtime
