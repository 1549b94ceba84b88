#pragma once
// A node's error answer to `run` as a failed attempt: a `node_error` worded with its exception name
// and retryable, a `cancelled` while the step is stopped worded as the stop, any other code kept.

#include "core/json/json.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/executor/step_outcome.hpp"
#include "runtime/protocol/rpc_error.hpp"

namespace zu::runtime {

AttemptResult failure_from_node_error(const RpcError& error, const core::JsonObject& session_facts,
                                      const StopSignal& stop);

}  // namespace zu::runtime
