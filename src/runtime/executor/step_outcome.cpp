/*
 * Builds the failed and skipped outcomes, and the failed attempts around them, with the message
 * kept in the outcome's text.
 */
#include "runtime/executor/step_outcome.hpp"

namespace zu::runtime {

namespace {

StepOutcome record_step_failure(std::string message, core::JsonObject facts) {
  return StepOutcome{{}, std::move(facts), std::move(message), StepOutcomeKind::Failed};
}

}  // namespace

StepOutcome new_step_failure(std::string message) { return record_step_failure(std::move(message), {}); }

StepOutcome skipped_outcome(std::string reason) {
  return StepOutcome{{}, {}, std::move(reason), StepOutcomeKind::Skipped};
}

AttemptResult failed_attempt(std::string message, std::optional<ErrorCode> code, core::JsonObject facts) {
  AttemptResult result;
  result.outcome = record_step_failure(std::move(message), std::move(facts));
  result.code = code;
  return result;
}

AttemptResult engine_fault_attempt(std::string text, core::JsonObject facts) {
  // The text is copied here and moved below, so the outcome's message and the fault start out the
  // same.
  AttemptResult result = failed_attempt(text, ErrorCode::internal, std::move(facts));
  result.engine_fault = std::move(text);
  return result;
}

AttemptResult step_outcome_from_engine_failure(EngineFailure failure) {
  // The flag decides whether the text is also recorded as an engine fault with the internal code,
  // or stays a plain failure.
  if (failure.fault) return engine_fault_attempt(std::move(failure.text));
  return failed_attempt(std::move(failure.text));
}

}  // namespace zu::runtime
