/*
 * Turns the reason a node's request failed into the error that answers it, and keeps the first
 * engine fault for the step.
 */
#include "runtime/host/request_failure.hpp"

namespace zu::runtime {

RpcError rpc_error_from_failure(NodeRequestFailure failure) {
  if (auto* error = std::get_if<RpcError>(&failure)) return std::move(*error);
  if (std::holds_alternative<RequestStopped>(failure))
    return rpc_error_new(ErrorCode::cancelled, "the run was stopped");
  return rpc_error_new(ErrorCode::internal, std::move(std::get<EngineFault>(failure).text));
}

void FailureSlot::record(std::string_view text) {
  std::lock_guard lock(m_);
  if (!text_) text_.emplace(text);
}

// Copies the text and leaves it in place, so a second call returns the same fault.
std::optional<std::string> FailureSlot::take() const {
  std::lock_guard lock(m_);
  return text_;
}

RpcError record_internal_failure(FailureSlot& slot, std::string text) {
  slot.record(text);
  return rpc_error_new(ErrorCode::internal, std::move(text));
}

}  // namespace zu::runtime
