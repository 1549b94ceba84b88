#include "runtime/host/request_failure.hpp"

namespace zu::runtime {

RpcError rpc_error_from_failure(NodeRequestFailure failure) {
  if (auto* error = std::get_if<RpcError>(&failure)) return std::move(*error);
  if (std::holds_alternative<RequestStopped>(failure))
    return rpc_error_new(ErrorCode::cancelled, "the run was stopped");
  return rpc_error_new(ErrorCode::internal, std::move(std::get<EngineFault>(failure).text));
}

}  // namespace zu::runtime
