#pragma once
// The results that step execution makes without a node host: the engine's own `zu/select@1`, the
// completion every successful paid or hosted result goes through (a judge's verdict, the result record
// kept for later runs, the engine's `cost_usd` fact), and the reuse of a stored result.

#include <optional>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "core/value/value.hpp"
#include "runtime/executor/instance_context.hpp"
#include "runtime/executor/step_outcome.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {

// The first element of `first_of` that is neither null, missing nor failed, as the output `value`
// with the fact `chosen`; else skipped with "no candidate exists".
StepOutcome select_first_candidate(const InstanceContext& context);

// Checks a judge's verdict, keeps the result record when the instance has a result identity, and adds
// `cost_usd` (the charged cost in dollars, or null) after the other facts. Fresh, never retryable.
AttemptResult complete_step_result(const Store& store, const InstanceContext& context, core::ValueObject outputs,
                                   core::JsonObject facts, std::optional<core::Usd> charged);

// The finished outcome rebuilt from the stored result of the instance's identity, read from the same
// files and with every output file still stored; none when the step must run. Never fails.
std::optional<AttemptResult> reuse_stored_result(const Store& store, const InstanceContext& context);

}  // namespace zu::runtime
