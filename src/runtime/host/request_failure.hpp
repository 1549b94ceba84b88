#pragma once
// Why a request that a node sent the engine failed, and the JSON-RPC error that answers it: a failure
// already worded for the node keeps its code, message and data; the run's stop gives cancelled (-32002)
// "the run was stopped"; an engine fault gives internal (-32099) with its text.

#include <string>
#include <string_view>
#include <variant>

#include "runtime/async/task.hpp"
#include "runtime/async/waker.hpp"
#include "runtime/protocol/rpc_error.hpp"

namespace zu::runtime {

struct RequestStopped {};
struct EngineFault {
  std::string text;
};

using NodeRequestFailure = std::variant<RpcError, RequestStopped, EngineFault>;

RpcError rpc_error_from_failure(NodeRequestFailure failure);

// The waits' own outcomes as request failures: a stop that won a race, and a task that ended without a
// result (thrown or cancelled), worded after the caller's lead-in ("a paid call stopped inside the
// engine: task was cancelled").
inline NodeRequestFailure request_failure(Stopped) { return RequestStopped{}; }
inline NodeRequestFailure request_failure(const TaskFailure& failure, std::string_view lead_in) {
  return EngineFault{std::string(lead_in) + failure.message};
}

}  // namespace zu::runtime
