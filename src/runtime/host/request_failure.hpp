#pragma once
// Why a request that a node sent the engine failed, and the JSON-RPC error that answers it: a failure
// already worded for the node keeps its code, message and data; the run's stop gives cancelled (-32002)
// "the run was stopped"; an engine fault gives internal (-32099) with its text.

#include <string>
#include <variant>

#include "runtime/protocol/rpc_error.hpp"

namespace zu::runtime {

struct RequestStopped {};
struct EngineFault {
  std::string text;
};

using NodeRequestFailure = std::variant<RpcError, RequestStopped, EngineFault>;

RpcError rpc_error_from_failure(NodeRequestFailure failure);

}  // namespace zu::runtime
