#pragma once
// What the call layer is handed rather than includes: the stand-in answerer of a stand-in run, and the
// operations of the provider framework and of step execution that a paid call uses (the request check,
// the conversion of a stand-in's answer, the usage record of token usage, the description of an input
// file with its facts, and the agent-reply check of `agent.turn` answers).

#include <expected>
#include <functional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "runtime/async/stop_signal.hpp"
#include "core/value/value.hpp"
#include "runtime/calls/provider_answer.hpp"
#include "runtime/calls/provider_hooks.hpp"
#include "runtime/protocol/file_ref.hpp"
#include "runtime/protocol/stand_in.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {

// What the stand-in answerer replies to one call, besides an answer or a decline.
struct StandInRefusedReply {
  std::string message;
};
struct StandInFailedReply {
  std::string message;
};
struct StandInEngineFailure {
  std::string text;
};
struct StandInReplyStopped {};
using StandInReply = std::variant<StandInAnswer, StandInDecline, StandInRefusedReply, StandInFailedReply,
                                  StandInEngineFailure, StandInReplyStopped>;

// The run's stand-in answerer as the call layer sees it. A raised `stop` ends the answer with the
// stopped reply.
class CallStandIn {
 public:
  virtual ~CallStandIn() = default;
  virtual boost::asio::awaitable<StandInReply> answer(StandInAnswerParams params, StopSignal stop) = 0;
};

// The usage object a call record keeps for an answer's token usage.
using UsageCost = std::function<core::JsonValue(const TokenUsage& usage, bool billed_by_plan)>;
// A stored input file described with its media facts, as a stand-in receives it.
using FileWithFacts = std::function<std::expected<FileRef, std::string>(const Store& store, const core::FileRef& file)>;
// Whether an answer's data reads as an agent's reply; the refusal text otherwise.
using AgentReplyCheck = std::function<std::expected<void, std::string>(const core::JsonValue& data)>;

struct CallHooks {
  RequestCheck check_request;      // for a capability of the table; others pass
  StandInConversion stand_in_output;
  UsageCost usage_cost;
  FileWithFacts store_file_with_facts;
  AgentReplyCheck parse_agent_reply;
};

}  // namespace zu::runtime
