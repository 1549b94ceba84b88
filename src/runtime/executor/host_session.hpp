#pragma once
// The state of one step's run on a leased node host, shared by the host's run road, the connection's
// reader and every task serving the node: the run id the node must name, the work folder, handles on
// the run's call services, the instance, the step's file table and call tally, the connection and the
// step's stop signal, and what the node's requests fill (facts, marks, the first engine fault), each
// under a mutex of its own that no code holds together with another.
//
// It is the handler the host's route holds for the pending run: requests are served on tasks of their
// own (the admission guard taken before the lazy work is returned), notifications in line.
// Below it, how its requests are dispatched and what a node reports while it runs.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "runtime/admission/run_admission.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/calls/host_run_router.hpp"
#include "runtime/executor/hosted_step.hpp"
#include "runtime/host/connection.hpp"
#include "runtime/host/request_failure.hpp"
#include "runtime/host/step_on_host.hpp"
#include "runtime/protocol/mark.hpp"
#include "runtime/protocol/rpc_error.hpp"

namespace zu::runtime {

struct CallServices;
struct InstanceContext;
class StepCallTally;
class RunFileTable;
class LineSink;
class CapabilityCaller;

// What a session is made from besides the run's handles.
struct HostSessionArgs {
  std::shared_ptr<const CallServices> services;
  std::shared_ptr<const InstanceContext> context;
  std::string run_id;
  std::filesystem::path work_folder;
  std::shared_ptr<RunFileTable> files;
  HostConnection connection;
  StopSignal stop;
  // The attempt's call tally, whose charge the step's completion reads; a new one when none is given.
  std::shared_ptr<StepCallTally> tally;
  // The paid calls made for the node; the call layer's dispatch when none is given.
  std::shared_ptr<CapabilityCaller> caller;
  // Progress and staging warnings; standard error when none is given.
  std::shared_ptr<LineSink> lines;
};

class HostSession final : public HostStepSession,
                          public HostRunSession,
                          public std::enable_shared_from_this<HostSession> {
 public:
  // Use host_shared_state_new.
  explicit HostSession(HostSessionArgs args);

  const std::string& run_id() const { return run_id_; }
  const std::filesystem::path& work_folder() const { return work_folder_; }
  const std::shared_ptr<const CallServices>& services() const { return services_; }
  const std::shared_ptr<const InstanceContext>& context() const { return context_; }
  const std::shared_ptr<RunFileTable>& files() const { return files_; }
  const std::shared_ptr<StepCallTally>& tally() const { return tally_; }
  const std::shared_ptr<CapabilityCaller>& caller() const { return caller_; }
  const HostConnection& connection() const { return connection_; }
  const StopSignal& stop() const { return stop_; }
  LineSink& lines() const { return *lines_; }

  // The handler operations: a request (lazy work, its admission guard already taken), a notification
  // (in line), and the stop, which answers whether the signal was raised before.
  boost::asio::awaitable<HostAnswer> serve_request(std::string method, std::optional<core::JsonValue> params) override;
  void serve_notification(std::string_view method, const std::optional<core::JsonValue>& params) override;
  void stop_session() override { (void)stop_session_raised(); }
  bool stop_session_raised() { return stop_.raise(); }

  // Copies of the facts, the marks and the kept engine fault; the fault stays kept.
  core::JsonObject session_lock_read() const;
  std::vector<Mark> session_lock_collect() const;
  std::optional<std::string> session_lock_take() const;
  // Keeps the text as the engine fault unless one is kept; the -32099 answer with the text.
  RpcError session_insert_locked(std::string text);
  // A name reported again keeps its place and takes the new value.
  void set_fact(std::string name, core::JsonValue value);
  void append_mark(Mark mark);

  // Set once the step's "run" has ended; every later request is answered with the stop.
  void set_closed() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // The host road's view of the same operations.
  boost::asio::awaitable<HostRequestAnswer> handle_request(std::string method,
                                                          std::optional<core::JsonValue> params) override {
    return serve_request(std::move(method), std::move(params));
  }
  void handle_notification(std::string method, std::optional<core::JsonValue> params) override {
    serve_notification(method, params);
  }
  void cancel() override { stop_session(); }
  void close() override { set_closed(); }
  core::JsonObject reported_facts() override { return session_lock_read(); }
  std::vector<Mark> reported_marks() override { return session_lock_collect(); }
  std::optional<std::string> recorded_failure() override { return session_lock_take(); }

 private:
  const std::string run_id_;
  const std::filesystem::path work_folder_;
  const std::shared_ptr<const CallServices> services_;
  const std::shared_ptr<const InstanceContext> context_;
  const std::shared_ptr<RunFileTable> files_;
  const std::shared_ptr<StepCallTally> tally_;
  const std::shared_ptr<CapabilityCaller> caller_;
  const HostConnection connection_;
  const StopSignal stop_;
  const std::shared_ptr<LineSink> lines_;

  mutable std::mutex facts_lock_;
  core::JsonObject facts_;
  mutable std::mutex marks_lock_;
  std::vector<Mark> marks_;
  FailureSlot fault_;
  std::atomic<bool> closed_{false};
};

// A new session with no facts, marks or fault, not closed.
std::shared_ptr<HostSession> host_shared_state_new(HostSessionArgs args);

// The host road's maker of step sessions: each a HostSession over the seed, the paid calls through
// `caller` (the call layer's dispatch when null) and its lines on `lines` (standard error when null).
StepSessionFactory host_session_factory(std::shared_ptr<CapabilityCaller> caller, std::shared_ptr<LineSink> lines);

// What a node reports while it runs: node facts and annotation marks, kept in the step's session
// until its answer is accepted, and progress lines, written on the session's line sink.

HostAnswer serve_fact(HostSession& session, core::JsonValue params);
HostAnswer serve_annotate(HostSession& session, core::JsonValue params);
// Only "progress" for the session's own run while it is open; anything else is dropped.
void serve_progress(const HostSession& session, std::string_view method, const std::optional<core::JsonValue>& params);

// The engine's side of the requests a running node sends back: admission first, then the method, the
// run id and the step's state, then the handler of the method. A refusal answers its request alone and
// carries no data; only the engine faults the tables name are kept in the session.

// The guard is held until the answer is made, on every path; none answers with the stop.
boost::asio::awaitable<HostAnswer> serve_node_request(std::shared_ptr<HostSession> session, std::string method,
                                                      std::optional<core::JsonValue> params,
                                                      std::optional<AdmissionGuard> guard);

}  // namespace zu::runtime
