#pragma once
// Why a request that a node sent the engine failed, and the JSON-RPC error that answers it: a failure
// already worded for the node keeps its code, message and data; the run's stop gives cancelled (-32002)
// "the run was stopped"; an engine fault gives internal (-32099) with its text.

#include <mutex>
#include <optional>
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

// The first engine fault met while serving one step's node, under a mutex of its own: set at most once,
// copied out after the run.
class FailureSlot {
 public:
  // Keeps a copy of the text unless a fault is kept already.
  void record(std::string_view text);
  std::optional<std::string> take() const;

 private:
  mutable std::mutex m_;
  std::optional<std::string> text_;
};

// An engine fault met while serving a node's request: recorded as the step's failure when it is the
// first, and answered with internal (-32099) and the text.
RpcError record_internal_failure(FailureSlot& slot, std::string text);

}  // namespace zu::runtime
