/*
 * Sorts a node's error by its code into one of three failed attempts, each carrying the facts
 * collected from the session and from the error's own data.
 */
#include "runtime/executor/node_error.hpp"

#include "runtime/executor/result_acceptance.hpp"

namespace zu::runtime {

AttemptResult failure_from_node_error(const RpcError& error, const core::JsonObject& session_facts,
                                      const StopSignal& stop) {
  const core::JsonValue* data = error.data ? &*error.data : nullptr;
  core::JsonObject facts = collect_failure_facts(session_facts, data);
  std::optional<ErrorCode> kind = rpc_error_code_kind(error);
  if (kind == ErrorCode::node_error) {
    std::string exception = "Error";
    if (data && data->is_object()) {
      const auto& members = data->as_object();
      if (auto found = members.find("exception");
          found != members.end() && found->second.is_text() && !found->second.as_text().empty())
        exception = found->second.as_text();
    }
    // Exception `ValueError` with message `bad row` gives `ValueError: bad row`; an empty message,
    // or one equal to the name, gives the name alone.
    std::string message =
        error.message.empty() || error.message == exception ? exception : exception + ": " + error.message;
    AttemptResult result = failed_attempt(std::move(message), ErrorCode::node_error, std::move(facts));
    result.retryable = true;
    return result;
  }
  // A `cancelled` that arrives while no stop is raised falls through and keeps its own message and
  // code.
  if (kind == ErrorCode::cancelled && stop.raised())
    return failed_attempt(std::string(kRunStoppedText), std::nullopt, std::move(facts));
  return failed_attempt(error.message, kind, std::move(facts));
}

}  // namespace zu::runtime
