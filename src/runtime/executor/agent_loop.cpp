/*
 * Runs an agent as a conversation between a model and its tools until it answers, fails or uses up
 * its turns. run_agent_loop decodes the parameters and checks the given pictures, then run_turns
 * prepares the tool list and alternates one model turn with the tool calls its reply asks for. The
 * Agent object carries the transcript, turn count and charge through all of this. Requests show
 * only the newest pictures, while the stored transcript keeps them all. Mistakes the model can
 * correct go back to it as tool messages; other failures end the run.
 */
#include "runtime/executor/agent_loop.hpp"

#include <algorithm>

#include "core/text/text.hpp"
#include "runtime/executor/host_session.hpp"
#include "runtime/executor/node_calls.hpp"
#include "runtime/executor/node_tools.hpp"
#include "runtime/executor/submit_validation.hpp"
#include "runtime/host/wording.hpp"
#include "runtime/step_attempt/agent_reply.hpp"
#include "runtime/step_attempt/run_file_table.hpp"

namespace zu::runtime {

namespace asio = boost::asio;

namespace {

// Limits only the refusal text that comes from the caller's check, since that text is sent back to
// the model in every later turn.
constexpr std::size_t kCut = 500;
constexpr std::string_view kSubmitDescription = "Finish: submit the answer this task asks for.";

RpcError invalid(std::string message) { return rpc_error_new(ErrorCode::invalid_params, std::move(message)); }

core::JsonValue transcript_value(const std::vector<AgentMessage>& messages) {
  core::JsonList list;
  list.reserve(messages.size());
  for (const AgentMessage& message : messages) list.push_back(agent_message_to_value(message));
  return core::JsonValue(std::move(list));
}

AgentMessage new_tool_message(const ReplyToolCall& call, std::string content, std::vector<FileValue> pictures) {
  AgentMessage message;
  message.role = AgentRole::tool;
  message.content = std::move(content);
  message.images = std::move(pictures);
  message.name = call.name;
  // An id that is missing or not text leaves tool_call_id unset, so the message then points to its
  // call by name alone.
  if (call.id && call.id->is_text()) message.tool_call_id = call.id->as_text();
  return message;
}

// The working state of one agent run.
struct Agent {
  AgentRunParams params;
  core::JsonList tools;
  std::string tool_choice = "auto";
  // The schema and its compiled form are set together in run_turns. run_tool_call tests only the
  // compiled one before it dereferences both.
  std::optional<core::JsonValue> submit_schema;
  std::optional<core::JsonSchema> submit;
  std::vector<AgentMessage> transcript;
  std::uint64_t turns = 0;
  core::Usd charged{0};

  core::JsonValue turn_request() const { return build_turn_request(params, tools, tool_choice, transcript); }

  // Copies the transcript as it stands, so the answer has everything said so far along with the
  // turns and charge. A submission ends the run before a tool message is added for it.
  HostAnswer result(std::variant<AgentText, AgentSubmitted> outcome) const {
    AgentRunResult result{std::move(outcome), transcript, turns, charged};
    return agent_run_result_to_value(result);
  }
};

// The end of the loop: an answer, or the next call or turn.
using CallStep = std::optional<HostAnswer>;

// An empty result means the conversation goes on, and on those paths exactly one tool message has
// been added for the call. A filled result ends the run, with either an answer or an error.
asio::awaitable<CallStep> run_tool_call(Agent& agent, const ReplyToolCall& call, const NodeTools& tools) {
  core::JsonValue arguments(call.arguments);
  // Without a submit schema the name falls through to the ordinary lookup. No caller tool may be
  // called "submit", so the model is then told there is no such tool.
  if (call.name == "submit" && agent.submit) {
    // The schema is tested before the caller's check, so the check sees only values that fit it. A
    // refusal goes to the transcript and the model may submit again while turns remain.
    if (auto refused = validate_submission(*agent.submit, *agent.submit_schema, arguments)) {
      agent.transcript.push_back(new_tool_message(call, "refused: " + *refused, {}));
      co_return std::nullopt;
    }
    if (!agent.params.check) co_return agent.result(AgentSubmitted{std::move(arguments)});
    // There are three outcomes: an error means the check itself could not be done and ends the
    // run, an empty value accepts the submission, and a text is the reason for refusing it.
    auto judged = co_await tools.check_agent_value(agent.params.agent_id, arguments);
    if (!judged) co_return HostAnswer(std::unexpected(std::move(judged).error()));
    if (!*judged) co_return agent.result(AgentSubmitted{std::move(arguments)});
    agent.transcript.push_back(new_tool_message(call, "refused: " + core::clip_text(**judged, kCut), {}));
    co_return std::nullopt;
  }
  auto tool = std::find_if(agent.params.tools.begin(), agent.params.tools.end(),
                           [&](const AgentTool& t) { return t.name == call.name; });
  if (tool == agent.params.tools.end()) {
    agent.transcript.push_back(new_tool_message(call, "no tool named " + call.name, {}));
    co_return std::nullopt;
  }
  std::optional<std::string> call_id;
  if (call.id && call.id->is_text()) call_id = call.id->as_text();
  auto answer = co_await tools.invoke_node_tool(agent.params.agent_id, std::move(call_id), call.name, std::move(arguments));
  // An error here means the tool could not be invoked and ends the run. A tool that ran and
  // reported a problem arrives as ToolError below and is passed to the model instead.
  if (!answer) co_return HostAnswer(std::unexpected(std::move(answer).error()));
  if (auto* content = std::get_if<ToolContent>(&*answer)) {
    // The content is turned into text for the message; if that conversion fails, the message is
    // empty but still answers the call, and its pictures are kept.
    auto text = core::value_to_text(core::value_from_json(content->content));
    agent.transcript.push_back(new_tool_message(call, text.value_or(std::string()), content->images.value_or(std::vector<FileValue>{})));
  } else {
    agent.transcript.push_back(new_tool_message(call, std::get<ToolError>(std::move(*answer)).error, {}));
  }
  co_return std::nullopt;
}

// Steps 4 on: the tools, the first message and the turns; every error ends with the transcript.
asio::awaitable<HostAnswer> run_turns(HostSession& session, Agent& agent, AgentTurnCaller& turns, const NodeTools& tools) {
  const AgentRunParams& params = agent.params;
  // The turn limit is tested only after a turn, so a limit of 0 would otherwise still run one.
  if (params.max_steps == 0) co_return std::unexpected(invalid("an agent takes at least 1 step (max_steps)"));
  for (std::size_t i = 0; i < params.tools.size(); ++i) {
    const AgentTool& tool = params.tools[i];
    if (tool.name == "submit") co_return std::unexpected(invalid("submit is the agent's own tool; name yours otherwise"));
    core::JsonValue parameters(tool.parameters);
    // The path names the offending tool by its index, as in "tools[0].parameters", so the caller
    // can find it.
    if (auto marked = core::check_reserved_markers(parameters, "tools[" + std::to_string(i) + "].parameters"); !marked)
      co_return std::unexpected(invalid(marked.error().message));
    agent.tools.push_back(agent_tool_to_value(tool));
  }
  if (params.submit) {
    core::JsonValue schema(*params.submit);
    if (auto marked = core::check_reserved_markers(schema, "submit"); !marked)
      co_return std::unexpected(invalid(marked.error().message));
    // Compiled before the first turn, so a bad schema is reported before any model call is made.
    auto compiled = compile_submit_schema(schema);
    if (!compiled) co_return std::unexpected(invalid("the submit schema is not a JSON Schema: " + compiled.error()));
    core::JsonObject submit_tool;
    submit_tool.insert_or_assign("name", "submit");
    submit_tool.insert_or_assign("description", std::string(kSubmitDescription));
    submit_tool.insert_or_assign("parameters", schema);
    agent.tools.push_back(core::JsonValue(std::move(submit_tool)));
    // Moved only now, because the tool entry above needed its own copy of the schema.
    agent.submit_schema = std::move(schema);
    agent.submit = std::move(*compiled);
    // With a submit tool the run can end only through a submission, so the model is asked to call
    // a tool in every turn.
    agent.tool_choice = "required";
  }
  AgentMessage first;
  first.role = AgentRole::user;
  first.content = params.instructions;
  if (params.images) first.images = *params.images;
  agent.transcript.push_back(std::move(first));

  for (;;) {
    core::JsonValue request = agent.turn_request();
    CallOutcome outcome = co_await turns.call_agent_turn(std::move(request));
    // A failed request leaves before the count, so turns holds only answered ones.
    if (!outcome) co_return std::unexpected(request_failure_answer(session, std::move(outcome).error()));
    ++agent.turns;
    // A cached answer counts as a turn but adds nothing to the charge, even when it has a cost.
    if (!outcome->cached && outcome->cost_usd) agent.charged = agent.charged + *outcome->cost_usd;
    auto reply = read_agent_reply(outcome->data);
    if (!reply) {
      core::JsonObject data;
      data.insert_or_assign("capability", "agent.turn");
      data.insert_or_assign("key", outcome->key);
      co_return std::unexpected(rpc_error_with_data(
          rpc_error_new(ErrorCode::call_failed,
                        R"(agent.turn answered something other than {"text", "tool_calls"}: )" + reply.error()),
          core::JsonValue(std::move(data))));
    }
    AgentMessage said;
    said.role = AgentRole::assistant;
    said.content = reply->text;
    for (const ReplyToolCall& call : reply->calls) said.tool_calls.push_back(transcript_tool_call(call));
    // Added before any call runs, so the tool messages follow the assistant message that asked for
    // them. A reply that cannot be read never gets this far and is absent from the transcript.
    agent.transcript.push_back(std::move(said));
    if (reply->calls.empty()) {
      // Plain text is the answer only when no submission is required. Otherwise the model is
      // reminded, the loop over calls has nothing to do, and the turn still counts toward the
      // limit.
      if (!agent.submit) co_return agent.result(AgentText{std::move(reply->text)});
      AgentMessage nudge;
      nudge.role = AgentRole::user;
      nudge.content = "Finish by calling submit.";
      agent.transcript.push_back(std::move(nudge));
    }
    // Calls run one after another in the reply's order, each finishing before the next starts.
    // Once a submission is accepted or an error ends the run, the remaining calls of the same
    // reply are not made.
    for (const ReplyToolCall& call : reply->calls) {
      CallStep ended = co_await run_tool_call(agent, call, tools);
      if (ended) co_return std::move(*ended);
    }
    // Tested after the calls, so a submission in the last allowed turn is still accepted. With
    // max_steps 3, the third reply's tools run and only then does the run fail.
    if (agent.turns >= params.max_steps)
      co_return std::unexpected(rpc_error_new(
          ErrorCode::agent_unfinished, "the agent did not finish within " + std::to_string(params.max_steps) + " turns"));
  }
}

// How many of each message's pictures fall outside the newest `recent_images`, oldest first.
std::vector<std::uint64_t> older_pictures(const std::vector<AgentMessage>& transcript,
                                          std::optional<std::uint64_t> recent_images) {
  std::vector<std::uint64_t> dropped(transcript.size(), 0);
  // No limit drops nothing, while a limit of 0 drops every picture.
  if (!recent_images) return dropped;
  std::uint64_t budget = *recent_images;
  // Walks from the newest message back, spending the budget. For messages with 2, 0 and 3 pictures
  // and a limit of 4, the last keeps 3, the middle uses none and the first keeps 1, so the result
  // is 1, 0, 0.
  for (std::size_t i = transcript.size(); i-- > 0;) {
    std::uint64_t pictures = transcript[i].images.size();
    std::uint64_t kept = std::min(pictures, budget);
    dropped[i] = pictures - kept;
    budget -= kept;
  }
  return dropped;
}

void drop_older(AgentMessage& message, std::uint64_t dropped) {
  if (dropped == 0) return;
  // Removes from the front, so the later pictures of a message survive. The note added to the text
  // tells the model that something was left out.
  message.images.erase(message.images.begin(), message.images.begin() + static_cast<std::ptrdiff_t>(dropped));
  message.content += "\n[" + std::to_string(dropped) + " older picture(s) not shown]";
}

// The transcript, when there is one, under `transcript` in the error's data.
RpcError attach_transcript(RpcError error, const std::vector<AgentMessage>& transcript) {
  // A run refused before its first message has nothing to attach. Existing data that is not an
  // object is left alone, since it has no place for a member.
  if (transcript.empty()) return error;
  if (!error.data) {
    core::JsonObject data;
    data.insert_or_assign("transcript", transcript_value(transcript));
    error.data = core::JsonValue(std::move(data));
  } else if (error.data->is_object()) {
    error.data->as_object().insert_or_assign("transcript", transcript_value(transcript));
  }
  return error;
}

}  // namespace

// Returns a full copy with the same trimming that build_turn_request applies, leaving the given
// transcript untouched.
std::vector<AgentMessage> elide_older_pictures(const std::vector<AgentMessage>& transcript,
                                               std::optional<std::uint64_t> recent_images) {
  std::vector<AgentMessage> shown = transcript;
  const auto dropped = older_pictures(transcript, recent_images);
  for (std::size_t i = 0; i < shown.size(); ++i) drop_older(shown[i], dropped[i]);
  return shown;
}

core::JsonValue build_turn_request(const AgentRunParams& params, const core::JsonList& tools, std::string_view tool_choice,
                                   const std::vector<AgentMessage>& transcript) {
  core::JsonObject request;
  request.insert_or_assign("system", params.system);
  // Each turn sends the whole transcript: only the messages that lose pictures are copied.
  const auto dropped = older_pictures(transcript, params.recent_images);
  core::JsonList messages;
  messages.reserve(transcript.size());
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    if (dropped[i] == 0) {
      messages.push_back(agent_message_to_value(transcript[i]));
    } else {
      AgentMessage shown = transcript[i];
      drop_older(shown, dropped[i]);
      messages.push_back(agent_message_to_value(shown));
    }
  }
  request.insert_or_assign("messages", core::JsonValue(std::move(messages)));
  request.insert_or_assign("tools", core::JsonValue(tools));
  request.insert_or_assign("tool_choice", std::string(tool_choice));
  // Left out when the caller set no limit, rather than sent as null.
  if (params.max_tokens) request.insert_or_assign("max_tokens", core::JsonValue(*params.max_tokens));
  return core::JsonValue(std::move(request));
}

// The session is held by value so it lives across suspensions; the turn caller and the tools are
// references and must outlive the coroutine.
asio::awaitable<HostAnswer> run_agent_loop(std::shared_ptr<HostSession> session, core::JsonValue params,
                                           AgentTurnCaller& turns, const NodeTools& tools) {
  auto read = agent_run_params_from_value(std::move(params));
  if (!read) co_return std::unexpected(invalid("agent.run: " + humanize_json_error(read.error())));
  if (read->images) {
    for (std::size_t i = 0; i < read->images->size(); ++i) {
      const std::string& digest = (*read->images)[i].file;
      // Checked before the first turn, so a picture the run does not have costs no model call. The
      // message gives its index and digest.
      if (!session->files()->lookup_run_file(digest))
        co_return std::unexpected(rpc_error_new(ErrorCode::unknown_file, "images[" + std::to_string(i) + "] names the file " +
                                                                             digest + ", which this run was not handed"));
    }
  }
  // The agent lives in this frame rather than in run_turns, so its transcript is still there to
  // attach when the turns end in an error.
  Agent agent{std::move(*read)};
  HostAnswer answer = co_await run_turns(*session, agent, turns, tools);
  if (!answer) co_return std::unexpected(attach_transcript(std::move(answer).error(), agent.transcript));
  co_return answer;
}

}  // namespace zu::runtime
