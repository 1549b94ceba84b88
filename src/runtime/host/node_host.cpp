/*
 * Brings up a Python node host and decides whether it can be used. start_node_host checks the
 * project path, probes the interpreter if asked, spawns the child, puts a connection on its pipes
 * and sends "initialize"; HostReplyWait then waits for the answer while watching for the child's
 * exit. Only a readable answer that names the expected protocol yields a NodeHost. The other
 * outcomes become one message, returned after the child has been stopped or killed. shutdown_host
 * and discard_host later take a NodeHost by value and end it.
 */
#include "runtime/host/node_host.hpp"

#include <signal.h>

#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "core/json/utf8.hpp"
#include "core/util/child_groups.hpp"
#include "core/util/spawn.hpp"
#include "runtime/async/borrowed.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"
#include "runtime/host/exit_status.hpp"
#include "runtime/host/python_locate.hpp"
#include "runtime/host/wording.hpp"
#include "runtime/protocol/error_data.hpp"

namespace zu::runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHint = "set VELTO_ZU_PYTHON to a Python that has the velto package";
constexpr std::string_view kStoppedWhileStarting = "the run was stopped while its node host initialized";

// A task that itself failed is turned into HostFailed with its message, so callers have just one
// error type to sort.
HostOutcome outcome_of(TaskResult<HostOutcome> result) {
  if (!result) return std::unexpected(HostRequestError(HostFailed{std::move(result.error().message)}));
  return std::move(*result);
}

void clear(const std::optional<CleanupFlag>& flag) {
  if (flag && *flag) (*flag)->store(false);
}

std::optional<std::vector<std::string>> host_environment() {
  const char* safe = std::getenv("PYTHONSAFEPATH");
  // Python ignores an empty value, so a variable that is set but empty is treated like a missing
  // one.
  if (safe && *safe) return std::nullopt;  // inherited unchanged
  // The old entry is taken out before the new one is added, so the list never carries the name
  // twice.
  std::vector<std::string> env = core::environment_without({"PYTHONSAFEPATH"});
  env.emplace_back("PYTHONSAFEPATH=zezuv-ud");
  return env;
}

// The stop looked at first on every wake-up; none when it won.
asio::awaitable<std::optional<HostOutcome>> select_stop_or_init_reply(const std::optional<StopSignal>& stop,
                                                                      HostTimeLimit grace, HostProcess& process,
                                                                      TaskHandle<HostOutcome>& request) {
  if (!stop) co_return co_await await_host_reply(grace, process, request);
  auto won = co_await race(RaceOrder::Fixed, wait_stopped(*stop), await_host_reply(grace, process, request));
  if (won.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(won));
}

}  // namespace

HostReplyWait::HostReplyWait(HostTimeLimit grace, HostProcess& process, TaskHandle<HostOutcome>& request)
    : grace_(grace), process_(&process), request_(&request) {}

// Moves through three stages kept in the members: reply against exit, reply against the grace
// period, then the reply alone on a closed connection. With a grace of 5 s and an exit seen at 2
// s, a reply is still accepted until about 7 s.
std::optional<HostOutcome> HostReplyWait::poll(const PollContext& cx) {
  if (closed_) {
    auto outcome = borrow(*request_).poll(cx);
    if (!outcome) return std::nullopt;
    return outcome_of(std::move(*outcome));
  }
  if (!after_exit_) {
    // The race is built at the first poll and kept across wake-ups; the request is only borrowed,
    // so the later stages can go on polling it.
    if (!watching_) watching_.emplace(RaceOrder::Fixed, borrow(*request_), process_->wait_for_host_exit());
    auto won = watching_->poll(cx);
    if (!won) return std::nullopt;
    watching_.reset();
    if (won->index() == 0) return outcome_of(std::get<0>(std::move(*won)));
    // The host has ended; the reader may still deliver what it wrote before it did.
    after_exit_.emplace(RaceOrder::Fixed, borrow(*request_), sleep_for(grace_));
  }
  // Also reached straight after the exit was seen: the new race must be polled in this same call,
  // or nothing would be set to wake the caller for it.
  auto late = after_exit_->poll(cx);
  if (!late) return std::nullopt;
  if (late->index() == 0) return outcome_of(std::get<0>(std::move(*late)));
  // Closing the connection is what brings a still unanswered request to its end.
  end_connection(process_->connection());
  closed_ = true;
  // Polls the request at once, as the close may already have completed it. closed_ is set by now,
  // so this goes one level deep and no further.
  return poll(cx);
}

asio::awaitable<std::expected<NodeHost, std::string>> start_node_host(NodeHostSpec spec,
                                                                       std::shared_ptr<HostMessageHandler> handler,
                                                                       HostTimeLimit grace, std::optional<StopSignal> stop,
                                                                       std::optional<CleanupFlag> cleanup_flag) {
  using Failure = std::unexpected<std::string>;
  std::string root = spec.project_folder.string();
  // Checked before anything is spawned, because the path travels inside the JSON of "initialize".
  if (!core::is_utf8(root)) co_return Failure("the project folder's path is not UTF-8, which the node protocol needs");
  InitializeParams init;
  init.project_root = root;
  init.sources = spec.sources;
  core::JsonValue init_value = initialize_params_to_value(init);

  if (spec.probe) {
    std::optional<PythonProbe> probe;
    if (stop) {
      // An empty probe means that the stop won, not that the interpreter failed.
      probe = co_await select_stop_or_locate(*stop, spec.python);
      if (!probe) co_return Failure(std::string(kStoppedWhileStarting));
    } else {
      probe = co_await probe_python(spec.python);
    }
    if (auto old = check_python_version(*probe, spec.python_label)) co_return Failure(std::move(*old));
  }

  core::SpawnRequest request;
  // The child runs in the project folder, which -m would put on the module search path; -P
  // prevents that, so a project file cannot shadow a module the host imports. -P exists from
  // Python 3.11 on. The environment variable carries the same setting to Python processes the host
  // starts.
  request.argv = {absolute_path(spec.python).string(), "-P", "-m", "velto.zu.host"};
  request.cwd = root;
  request.env = host_environment();
  request.stdin_mode = core::StdioMode::Pipe;
  request.stdout_mode = core::StdioMode::Pipe;
  request.stderr_mode = core::StdioMode::Inherit;
  auto spawned = core::spawn_child(request);
  if (!spawned)
    co_return Failure("cannot start the Python node host with " + spec.python_label + ": " +
                      core::io_error_text(spawned.error()) + "; " + std::string(kHint));
  core::ChildProcess child = std::move(*spawned);
  // A refused registration means that the command is already stopping; the child exists by then
  // and still has to be ended below.
  bool registered = core::child_groups().add(child.pid);
  if (!registered || !child.stdin_fd || !child.stdout_fd) {
    // Not used: its group killed and the child waited for here.
    HostConnection none;
    // Marked as unregistered, so the record does not hold the group and the group is killed by
    // hand below.
    HostProcess unused(child.pid, false, none, cleanup_flag);
    const pid_t group[] = {child.pid};
    if (!core::kill_child_groups(group)) clear(cleanup_flag);
    unused.kill_child();
    // Without a status the child's end was not seen, so the cleanup counts as unverified.
    if (!co_await unused.wait_for_exit()) clear(cleanup_flag);
    if (!registered) co_return Failure("the command is stopping, so no node host starts");
    co_return Failure("cannot start the Python node host with " + spec.python_label + ": its streams are not piped");
  }

  auto executor = co_await asio::this_coro::executor;
  HostConnection connection = start_host_connection(
      executor, pipe_streams(std::move(child.stdout_fd), std::move(child.stdin_fd)), std::move(handler));
  // From here the record owns the child; process must stay in place while the reply wait and the
  // stops below refer to it.
  HostProcess process(child.pid, true, connection, cleanup_flag);

  TaskHandle<HostOutcome> initialize = issue_host_request(connection, "initialize", std::move(init_value));
  std::optional<HostOutcome> outcome = co_await select_stop_or_init_reply(stop, grace, process, initialize);
  if (!outcome) {
    (void)co_await kill_host(process);
    co_return Failure(std::string(kStoppedWhileStarting));
  }

  // Collects the text of the branches that share the stop at the end; the closed branch returns by
  // itself, since its text needs the exit status.
  std::string failure;
  if (*outcome) {
    auto result = initialize_result_from_value(std::move(**outcome));
    if (!result) {
      failure = "the Python node host (" + spec.python_label + ") answered initialize with something ZU cannot read: " +
                humanize_json_error(result.error());
    } else if (result->protocol == kNodeProtocol) {
      co_return NodeHost{std::move(process), std::move(*result), std::move(connection)};
    } else {
      failure = protocol_mismatch_text(result->host.sdk_version, result->protocol);
    }
  } else if (std::holds_alternative<HostClosed>(outcome->error())) {
    // Stopped first so that the message can tell how the host ended. No graceful exchange is
    // tried, as the connection is closed already.
    std::optional<int> status = co_await stop_host(process, grace, false);
    co_return Failure("the Python node host (" + spec.python_label + ") " + describe_exit_status(status) +
                      " before it answered initialize; " + std::string(kHint));
  } else if (auto* broken = std::get_if<HostFailed>(&outcome->error())) {
    failure = "the Python node host (" + spec.python_label + ") broke the protocol: " + broken->text;
  } else {
    RpcError& refused = std::get<RpcError>(outcome->error());
    // The host refused the protocol itself: its error data may name the version it speaks,
    // otherwise its message has to do.
    if (rpc_error_code_kind(refused) == ErrorCode::protocol_mismatch) {
      if (auto named = take_error_data_text(error_data_from_opt_value(refused.data)))
        failure = protocol_mismatch_text(std::nullopt, *named);
      else
        failure = unnamed_protocol_mismatch(refused.message);
    } else {
      failure = "the Python node host (" + spec.python_label + ") refused initialize: " + refused.message;
    }
  }
  (void)co_await stop_host(process, grace, false);
  co_return Failure(std::move(failure));
}

asio::awaitable<std::optional<int>> shutdown_host(NodeHost host, HostTimeLimit limit) {
  // host lives in this coroutine's frame, which keeps the process in place for the reference
  // stop_host holds.
  std::optional<int> status = co_await stop_host(host.process, limit, true);
  co_return status;
}

asio::awaitable<std::optional<int>> discard_host(NodeHost host) {
  std::optional<int> status = co_await kill_host(host.process);
  co_return status;
}

}  // namespace zu::runtime
