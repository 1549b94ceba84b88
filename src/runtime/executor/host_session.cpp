/*
 * Answers what a running node sends back while its step is open, over state that several tasks
 * share. A request takes its admission guard, passes the checks of method, run id and step state,
 * and goes on to one handler; a notification is served in line and gets no answer. The handlers
 * for facts and marks parse, check and only then store, so a refused request leaves the session
 * unchanged. Facts and marks are read back as copies made under their locks. The factory binds a
 * caller and a line sink once, then makes a new session, with a tally of its own, for each step it
 * is called for.
 */
#include "runtime/executor/host_session.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "runtime/calls/call_context.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/events/json_depth.hpp"
#include "runtime/executor/capability_caller.hpp"
#include "runtime/executor/file_put.hpp"
#include "runtime/executor/instance_context.hpp"
#include "runtime/executor/node_calls.hpp"
#include "runtime/executor/prompt_render.hpp"
#include "runtime/host/wording.hpp"
#include "runtime/protocol/node_requests.hpp"
#include "runtime/step_attempt/line_sink.hpp"
#include "runtime/step_attempt/mark_check.hpp"
#include "runtime/step_attempt/run_file_table.hpp"

namespace zu::runtime {

// Files, tally, caller and lines fall back to a default when null. Services and context have no
// fallback and are dereferenced later, by serve_request and serve_progress, so the maker of the
// session must supply both.
HostSession::HostSession(HostSessionArgs args)
    : run_id_(std::move(args.run_id)),
      work_folder_(std::move(args.work_folder)),
      services_(std::move(args.services)),
      context_(std::move(args.context)),
      files_(args.files ? std::move(args.files) : std::make_shared<RunFileTable>()),
      tally_(args.tally ? std::move(args.tally) : std::make_shared<StepCallTally>()),
      caller_(args.caller ? std::move(args.caller) : dispatching_capability_caller()),
      connection_(std::move(args.connection)),
      stop_(std::move(args.stop)),
      lines_(args.lines ? std::move(args.lines) : stderr_line_sink()) {}

// A plain function that returns a coroutine, not a coroutine itself. As a coroutine its body would
// not start until awaited, and the guard would be taken only then.
boost::asio::awaitable<HostAnswer> HostSession::serve_request(std::string method, std::optional<core::JsonValue> params) {
  // The work is lazy: the guard is taken now, so the request counts as admitted from its arrival.
  std::optional<AdmissionGuard> guard = services_->admission->admit_work();
  // The shared pointer keeps the session alive until the work has ended, even if the connection
  // lets go of it first. It requires that a shared_ptr already owns the session; on a bare object
  // shared_from_this throws.
  return serve_node_request(shared_from_this(), std::move(method), std::move(params), std::move(guard));
}

void HostSession::serve_notification(std::string_view method, const std::optional<core::JsonValue>& params) {
  serve_progress(*this, method, params);
}

// The returned copy is made before the lock is released, so a fact set at the same moment is
// either wholly in it or not in it at all.
core::JsonObject HostSession::session_lock_read() const {
  std::lock_guard lock(facts_lock_);
  return facts_;
}

std::vector<Mark> HostSession::session_lock_collect() const {
  std::lock_guard lock(marks_lock_);
  return marks_;
}

std::optional<std::string> HostSession::session_lock_take() const { return fault_.take(); }

RpcError HostSession::session_insert_locked(std::string text) { return record_internal_failure(fault_, std::move(text)); }

void HostSession::set_fact(std::string name, core::JsonValue value) {
  std::lock_guard lock(facts_lock_);
  facts_.insert_or_assign(std::move(name), std::move(value));
}

void HostSession::append_mark(Mark mark) {
  std::lock_guard lock(marks_lock_);
  marks_.push_back(std::move(mark));
}

std::shared_ptr<HostSession> host_shared_state_new(HostSessionArgs args) {
  return std::make_shared<HostSession>(std::move(args));
}

// The lambda copies its captured caller and sink into each session instead of moving them out,
// because it may be called for many steps. A null one is passed on as null and gets its default in
// the session's constructor.
StepSessionFactory host_session_factory(std::shared_ptr<CapabilityCaller> caller, std::shared_ptr<LineSink> lines) {
  return [caller = std::move(caller), lines = std::move(lines)](const HostConnection& connection, StopSignal step_stop,
                                                                 const StepSessionSeed& seed) -> OpenedStepSession {
    HostSessionArgs args;
    args.services = seed.services;
    args.context = seed.context;
    args.run_id = seed.run_id;
    args.work_folder = seed.work_dir;
    args.files = seed.files;
    args.connection = connection;
    args.stop = std::move(step_stop);
    args.caller = caller;
    args.lines = lines;
    // The session makes the attempt's tally; the step's completion reads the same one.
    auto session = host_shared_state_new(std::move(args));
    // Fetched before the session is moved into the result. Braced members are initialized left to
    // right, so calling session->tally() inside the braces would go through an emptied pointer.
    auto tally = session->tally();
    return OpenedStepSession{std::move(session), std::move(tally)};
  };
}

namespace {

// The deepest nesting still accepted: the check refuses only what is greater, so a value of depth
// 509 passes and one of 510 is refused.
constexpr std::size_t kDeepest = 509;

std::unexpected<RpcError> refuse(std::string message) {
  return std::unexpected(rpc_error_new(ErrorCode::invalid_params, std::move(message)));
}

// The reserved markers and the records' depth limit, under one label.
std::optional<std::string> check_keepable(const core::JsonValue& value, std::string_view label) {
  // The marker check comes first, so a value that fails both checks is refused for its markers.
  if (auto marked = core::check_reserved_markers(value, label); !marked) return marked.error().message;
  if (json_depth(value) > kDeepest)
    return std::string(label) + " is nested deeper than " + std::to_string(kDeepest) +
           " levels, which the run's record cannot hold";
  return std::nullopt;
}

}  // namespace

// Storing is the last step, after the reserved name, the empty name and the value have been
// checked. The answer to a stored fact is an empty object.
HostAnswer serve_fact(HostSession& session, core::JsonValue params) {
  auto read = fact_params_from_value(std::move(params));
  if (!read) return refuse("fact: " + humanize_json_error(read.error()));
  if (read->name == "cost_usd") return refuse("cost_usd is the engine's own fact; name yours otherwise");
  if (read->name.empty()) return refuse("a fact has a name");
  if (auto refused = check_keepable(read->value, "fact " + read->name)) return refuse(std::move(*refused));
  session.set_fact(std::move(read->name), std::move(read->value));
  return core::JsonValue(core::JsonObject{});
}

HostAnswer serve_annotate(HostSession& session, core::JsonValue params) {
  auto read = annotate_params_from_value(std::move(params));
  if (!read) return refuse("annotate: " + humanize_json_error(read.error()));
  if (auto refused = check_mark(read->mark)) return refuse(std::move(*refused));
  // The mark is turned back into JSON only so that check_keepable can look at it; what the session
  // stores is the typed mark. A failure to write it is answered as internal, not as invalid
  // params, since the node's input had already been read and accepted.
  auto written = mark_to_value(read->mark);
  if (!written)
    return std::unexpected(rpc_error_new(ErrorCode::internal,
                                         "the engine could not write its answer: " + humanize_json_error(written.error())));
  if (auto refused = check_keepable(*written, "mark")) return refuse(std::move(*refused));
  session.append_mark(std::move(read->mark));
  return core::JsonValue(core::JsonObject{});
}

// A notification has no answer to carry a refusal, so each failed check here just returns. The
// session's state is tested after the parse, because the run id to compare comes out of the parsed
// params.
void serve_progress(const HostSession& session, std::string_view method, const std::optional<core::JsonValue>& params) {
  if (method != "progress" || !params) return;
  auto read = progress_params_from_value(*params);
  if (!read) return;
  if (read->run_id != session.run_id() || session.closed() || session.stop().raised()) return;
  std::string line = session.context()->id + ": " + read->text;
  // A fraction of 0.426 becomes 42.6, rounds to 43 and is written as " (43%)". An infinite or NaN
  // fraction drops the suffix but keeps the text.
  if (read->fraction && std::isfinite(*read->fraction))
    line += " (" + core::format_number(std::round(*read->fraction * 100.0)) + "%)";
  line += '\n';
  // Id, text, percentage and newline are joined first and handed to the sink in a single call.
  session.lines().write_line(line);
}

namespace asio = boost::asio;

namespace {

// Must agree with the branches of route. That function treats whatever it does not compare by name
// as "capability", so a name added here alone would end up in serve_capability.
constexpr std::array<std::string_view, 6> kServed = {"capability", "agent.run", "fact", "annotate", "prompt.render",
                                                     "file.put"};

// One answer for two cases: no admission guard was given, or the step is closed or its stop signal
// raised.
RpcError stopped() { return rpc_error_new(ErrorCode::cancelled, "the run was stopped"); }

// The checks before any handler: the method, the run id, the step's state.
std::optional<RpcError> refuse_before_handler(const HostSession& session, std::string_view method,
                                              const std::optional<core::JsonValue>& params) {
  bool served = false;
  for (std::string_view name : kServed) served = served || name == method;
  if (!served) return rpc_error_new(ErrorCode::method_not_found, "the engine serves no " + std::string(method) + " here");
  const core::JsonValue* run_id = nullptr;
  // Params that are absent or not an object, and a run_id that is missing or not text, all leave
  // the pointer null and get the same refusal. A request that passes therefore has params, which
  // serve_node_request relies on when it dereferences them.
  if (params && params->is_object()) {
    auto it = params->as_object().find("run_id");
    if (it != params->as_object().end() && it->second.is_text()) run_id = &it->second;
  }
  if (!run_id) return rpc_error_new(ErrorCode::invalid_params, std::string(method) + " names its run_id");
  if (run_id->as_text() != session.run_id())
    return rpc_error_new(ErrorCode::invalid_params, "no run " + run_id->as_text() + " is pending on this host");
  // Tested after the run id, so a request naming another run is told so even when this step has
  // already ended.
  if (session.closed() || session.stop().raised()) return stopped();
  return std::nullopt;
}

// The four handlers called in line borrow the session by reference, which this frame keeps alive.
// The two that are awaited take over the shared pointer itself, so they own the session while
// suspended.
asio::awaitable<HostAnswer> route(std::shared_ptr<HostSession> session, std::string method, core::JsonValue params) {
  if (method == "fact") co_return serve_fact(*session, std::move(params));
  if (method == "annotate") co_return serve_annotate(*session, std::move(params));
  if (method == "prompt.render") co_return serve_prompt_render(*session, std::move(params));
  if (method == "file.put") co_return serve_file_put(*session, std::move(params));
  if (method == "agent.run") {
    asio::awaitable<HostAnswer> agent = serve_agent_run(std::move(session), std::move(params));
    co_return co_await std::move(agent);
  }
  asio::awaitable<HostAnswer> call = serve_capability(std::move(session), std::move(params));
  co_return co_await std::move(call);
}

}  // namespace

asio::awaitable<HostAnswer> serve_node_request(std::shared_ptr<HostSession> session, std::string method,
                                               std::optional<core::JsonValue> params,
                                               std::optional<AdmissionGuard> guard) {
  if (!guard) co_return std::unexpected(stopped());
  // The session, method and params are this coroutine's own values, so they remain valid however
  // late it is first resumed. The checks run at that time, not on arrival: a step closed in
  // between is answered with the stop.
  if (auto refused = refuse_before_handler(*session, method, params)) {
    guard.reset();
    co_return std::unexpected(std::move(*refused));
  }
  asio::awaitable<HostAnswer> routed = route(std::move(session), std::move(method), std::move(*params));
  HostAnswer answer = co_await std::move(routed);
  guard.reset();  // the request counts as admitted work until its answer is made
  co_return answer;
}

}  // namespace zu::runtime
