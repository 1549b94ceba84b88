/*
 * Holds the state one step attempt shares with the node it serves, and passes the node's requests
 * and notifications on to their handlers. Handlers add facts and marks while the engine reads them
 * back as copies; each of the two has its own mutex. The factory at the end builds a session from
 * a step's seed and returns it with the call tally the two sides share.
 */
#include "runtime/executor/serving/host_session.hpp"

#include "runtime/calls/call_context.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/executor/serving/node_reports.hpp"
#include "runtime/executor/serving/node_request_dispatch.hpp"
#include "runtime/executor/steps/capability_caller.hpp"
#include "runtime/executor/steps/instance_context.hpp"
#include "runtime/step_attempt/line_sink.hpp"
#include "runtime/step_attempt/run_file_table.hpp"

namespace zu::runtime {

// Files, tally, caller and lines may be null in `args` and then get a default; the other members
// are taken as given.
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

boost::asio::awaitable<HostAnswer> HostSession::serve_request(std::string method, std::optional<core::JsonValue> params) {
  // The work is lazy: the guard is taken now, so the request counts as admitted from its arrival.
  std::optional<AdmissionGuard> guard = services_->admission->admit_work();
  // The work holds a shared pointer, so the session outlives a request still running. This
  // requires the session to be owned by a shared_ptr already, as host_shared_state_new arranges.
  return serve_node_request(shared_from_this(), std::move(method), std::move(params), std::move(guard));
}

void HostSession::serve_notification(std::string_view method, const std::optional<core::JsonValue>& params) {
  serve_progress(*this, method, params);
}

// Returns a copy, so the caller can go through it without the lock. Facts and marks are locked
// separately, so reading both does not give one joint snapshot.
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

// Setting a name again replaces its value, while marks accumulate in the order they are appended.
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

StepSessionFactory host_session_factory(std::shared_ptr<CapabilityCaller> caller, std::shared_ptr<LineSink> lines) {
  // The captured caller and lines are copied into each session's arguments, not moved, so one
  // factory can open many sessions that share them.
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
    // The tally must be fetched before the session pointer is moved into the result, since the
    // pointer is empty afterwards.
    auto tally = session->tally();
    return OpenedStepSession{std::move(session), std::move(tally)};
  };
}

}  // namespace zu::runtime
