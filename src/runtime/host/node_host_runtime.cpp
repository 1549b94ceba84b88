/*
 * Runs a Python node host for callers that are not coroutines, turning each asynchronous operation
 * into a blocking one. Requests pass through call, which gets a host from ensure_host, lends it to
 * a coroutine driven by run_blocking and puts it back before judging the reply. A failure that
 * ends the host is kept in failure_, and ensure_host then answers with that text instead of
 * starting again. open_project must come first, and moving to another folder or source list ends
 * the host and clears the failure. The core overloads at the end only translate between the
 * project model's types and the protocol's.
 */
#include "runtime/host/node_host_runtime.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "core/error/error_record.hpp"
#include "core/util/environment.hpp"
#include "core/util/path_eq.hpp"
#include "core/util/path_normalization.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/host/exit_status.hpp"
#include "runtime/host/wording.hpp"

namespace zu::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// One limit serves three uses: starting the host, awaiting a reply and shutting the host down.
constexpr HostTimeLimit kPlanningGrace = std::chrono::seconds(5);

// The folder made absolute against the working folder: "." and repeated separators dropped, ".." and
// links left as they are.
std::expected<fs::path, std::string> absolute_folder(const fs::path& folder) {
  // With the working folder /work, "./a//b/../c" becomes /work/a/b/../c: the "." part is skipped
  // and ".." is kept, since removing it could name another folder when b is a link. A trailing
  // separator yields an empty last part, which is skipped too.
  if (folder.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
  fs::path joined = folder;
  if (folder.is_relative()) {
    std::error_code e;
    fs::path cwd = fs::current_path(e);
    if (e) return std::unexpected(core::io_error_text(e));
    joined = cwd / folder;
  }
  fs::path out;
  for (const fs::path& part : joined)
    if (!part.empty() && part != ".") out /= part;
  return out;
}

// A plain text carries no data; the host's own error object keeps its data beside the message.
core::HostFailure host_failure(HostCallError error) {
  if (auto* text = std::get_if<std::string>(&error)) return core::HostFailure{std::move(*text), std::nullopt};
  RpcError& rpc = std::get<RpcError>(error);
  return core::HostFailure{std::move(rpc.message), std::move(rpc.data)};
}

// The host travels back with the reply, because call has emptied host_ for the length of the
// request.
struct HostAndOutcome {
  NodeHost host;
  HostOutcome outcome;
};

asio::awaitable<HostAndOutcome> request_on(std::shared_ptr<NodeHost> host, std::string method, core::JsonValue params) {
  TaskHandle<HostOutcome> request = issue_host_request(host->connection, std::move(method), std::move(params));
  HostOutcome outcome = co_await await_host_reply(kPlanningGrace, host->process, request);
  co_return HostAndOutcome{std::move(*host), std::move(outcome)};
}

asio::awaitable<std::optional<int>> shut_down(std::shared_ptr<NodeHost> host) {
  std::optional<int> status = co_await shutdown_host(std::move(*host), kPlanningGrace);
  co_return status;
}

}  // namespace

// With home /w, project /w/app and interpreter /w/.venv/bin/python, all the tests hold and the
// label climbs out of the project. An interpreter inside the project, or one outside the home
// project, takes the second form.
std::string python_label(const fs::path& interpreter, const fs::path& project_root, const std::optional<fs::path>& home_root) {
  if (home_root && !core::path_starts_with(interpreter, project_root) && core::path_starts_with(interpreter, *home_root) &&
      core::path_starts_with(project_root, *home_root))
    return relative_path(interpreter, project_root);
  return relative_path_text(interpreter, project_root);
}

NodeHostRuntime::NodeHostRuntime(std::optional<fs::path> home_root) : home_root_(std::move(home_root)) {}

NodeHostRuntime::~NodeHostRuntime() {
  // Stopping the host needs the private runtime, so this must come before the reset below.
  end_host();
  // Whatever is still pending on the private runtime goes with it.
  runtime_.reset();
}

template <class T>
std::expected<T, std::string> NodeHostRuntime::run_blocking(asio::awaitable<T> job) {
  // Created on first use and kept for later calls. If creation throws, runtime_ stays empty and
  // the next call tries again.
  if (!runtime_) {
    try {
      runtime_.emplace(1);
    } catch (const boost::system::system_error& e) {
      return std::unexpected("cannot start the runtime the node host needs: " + core::io_error_text(std::error_code(e.code())));
    }
  }
  // Stays empty when the job throws: the completion handler drops the exception and only sets
  // done, and the check after the wait turns the empty result into an error.
  std::optional<T> result;
  auto drive = [&] {
    asio::io_context& io = *runtime_;
    RuntimeScope scope(io.get_executor());
    auto work = asio::make_work_guard(io);
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(job)); },
                   [&](std::exception_ptr) { done = true; });
    // Releasing the previous call's work guard can leave the context stopped, and run_one would
    // then return at once without running anything. The loop ends as soon as this job is done, so
    // other pending work advances only during a later call.
    io.restart();
    while (!done) io.run_one();
  };
  if (current_runtime()) {
    // Never block a thread that drives another runtime: the wait moves to a thread of its own.
    std::thread call(drive);
    // The join keeps alive the locals that drive captured by reference.
    call.join();
  } else {
    drive();
  }
  if (!result) return std::unexpected(std::string("the node host's runtime stopped"));
  return std::move(*result);
}

// Needs an open project, because project_root_ is dereferenced unchecked; both callers test it
// first.
fs::path NodeHostRuntime::interpreter() const {
  core::ProcessEnvironment environment;
  return python_candidates(*project_root_, home_root_, environment);
}

// A running host wins over a remembered failure, and a remembered failure over a new start. The
// pointer refers into host_, so it is valid only until host_ is reset.
std::expected<NodeHost*, std::string> NodeHostRuntime::ensure_host() {
  if (host_) return &*host_;
  if (failure_) return std::unexpected(*failure_);
  if (!project_root_) return std::unexpected(std::string("the node host has no project: open one before describe or build"));
  NodeHostSpec spec;
  spec.python = interpreter();
  spec.python_label = python_label(spec.python, *project_root_, home_root_);
  spec.project_folder = *project_root_;
  spec.sources = sources_;
  spec.probe = true;
  auto started = run_blocking(start_node_host(std::move(spec), no_request_handler(), kPlanningGrace, std::nullopt, std::nullopt));
  // Two layers can fail: the outer one when the job could not be run to its end, the inner one
  // when the host did not start. Both are remembered, so later requests do not repeat a failing
  // start.
  if (!started) {
    failure_ = started.error();
    return std::unexpected(started.error());
  }
  if (!*started) {
    failure_ = started->error();
    return std::unexpected(started->error());
  }
  // Taken before the host is moved away. It outlives the host and is cleared only when
  // open_project changes the project.
  host_description_ = (*started)->initialize_result;
  host_.emplace(std::move(**started));
  return &*host_;
}

// No status can mean that there was no host, that the job could not be run, or that the host's end
// was not seen. host_ is emptied before the stop, so a second call does nothing.
std::optional<int> NodeHostRuntime::end_host() {
  if (!host_) return std::nullopt;
  auto host = std::make_shared<NodeHost>(std::move(*host_));
  host_.reset();
  auto status = run_blocking(shut_down(std::move(host)));
  if (!status) return std::nullopt;  // no runtime: the host was dropped without a stop
  return *status;
}

// An error object sent by the host leaves it running and is not remembered. A closed connection or
// a broken protocol ends the host and sets failure_.
std::expected<core::JsonValue, HostCallError> NodeHostRuntime::call(std::string method, core::JsonValue params) {
  auto host = ensure_host();
  if (!host) return std::unexpected(HostCallError(std::move(host).error()));
  auto taken = std::make_shared<NodeHost>(std::move(**host));
  host_.reset();
  auto done = run_blocking(request_on(taken, method, std::move(params)));
  // The host is not put back here: it goes with the last holder of taken, and the next request
  // gets the remembered text.
  if (!done) {
    failure_ = done.error();
    return std::unexpected(HostCallError(std::move(done).error()));
  }
  host_.emplace(std::move(done->host));  // back before the outcome is looked at
  HostOutcome& outcome = done->outcome;
  if (outcome) return std::move(*outcome);
  if (auto* rpc = std::get_if<RpcError>(&outcome.error())) return std::unexpected(HostCallError(std::move(*rpc)));
  std::string text;
  if (std::holds_alternative<HostClosed>(outcome.error())) {
    // end_host finds the host only because it was put back above; its status completes the
    // message.
    std::optional<int> status = end_host();
    text = "the node host " + describe_exit_status(status) + " while answering " + method;
  } else {
    text = "the node host broke the protocol while answering " + method + ": " + std::get<HostFailed>(outcome.error()).text;
    end_host();
  }
  failure_ = text;
  return std::unexpected(HostCallError(std::move(text)));
}

std::expected<DescribeResult, HostCallError> NodeHostRuntime::describe(const DescribeParams& params) {
  auto value = call("describe", describe_params_to_value(params));
  if (!value) return std::unexpected(std::move(value).error());
  auto read = read_describe_result(std::move(*value));
  if (read) return std::move(*read);
  // A host whose answer cannot be read is not used again. Until the project changes, a later build
  // fails with this same text, since ensure_host finds no host and a remembered failure.
  std::string text = "the Python node host answered describe with a result ZU cannot read: " + humanize_json_error(read.error());
  end_host();
  failure_ = text;
  return std::unexpected(HostCallError(std::move(text)));
}

std::expected<BuildResult, HostCallError> NodeHostRuntime::build(const BuildParams& params) {
  auto value = call("build", build_params_to_value(params));
  if (!value) return std::unexpected(std::move(value).error());
  auto read = read_build_result(std::move(*value));
  if (read) return std::move(*read);
  std::string text = "the Python node host answered build with a result ZU cannot read: " + humanize_json_error(read.error());
  end_host();
  failure_ = text;
  return std::unexpected(HostCallError(std::move(text)));
}

std::expected<void, std::string> NodeHostRuntime::open_project(const fs::path& project_root, const std::vector<std::string>& sources) {
  auto folder = absolute_folder(project_root);
  if (!folder) return std::unexpected("the project folder cannot be named: " + folder.error());
  // Sources are compared in order, so the same names in another order count as a change and end
  // the host.
  if (project_root_ && core::path_eq(*project_root_, *folder) && sources_ == sources) return {};
  end_host();
  project_root_ = std::move(*folder);
  sources_ = sources;
  host_description_.reset();
  failure_.reset();
  return {};
}

std::optional<PythonProbe> NodeHostRuntime::check_interpreter() {
  if (!project_root_) return std::nullopt;
  // Neither starts a host nor sets failure_, so a failed probe does not block a later start.
  auto probe = run_blocking(probe_python(interpreter()));
  if (!probe) return std::nullopt;
  return *probe;
}

std::expected<void, std::string> NodeHostRuntime::set_project(const fs::path& root, const std::vector<std::string>& sources) {
  return open_project(root, sources);
}

std::expected<core::DescribeAnswer, core::HostFailure> NodeHostRuntime::describe(const core::DescribeRequest& request) {
  DescribeParams params;
  for (const auto& t : request.targets) params.targets.push_back(DescribeTarget{t.path, t.attribute});
  params.builtins = request.builtins;
  auto result = describe(params);
  if (!result) return std::unexpected(host_failure(std::move(result).error()));
  core::DescribeAnswer answer;
  // Modules keep the order of the host's answer, and one that failed becomes an entry of its own
  // without failing the others.
  for (auto& module : result->modules) {
    if (auto* described = std::get_if<DescribedModule>(&module)) {
      core::DescribedModule out{std::move(described->path), {}, {}};
      for (auto& t : described->types) out.types.push_back(core::DescribedType{std::move(t.attribute), std::move(t.spec)});
      for (auto& c : described->closure) out.closure.push_back(core::ClosureEntry{std::move(c.label), std::move(c.path)});
      answer.modules.emplace_back(std::move(out));
    } else {
      auto& failed = std::get<FailedModule>(module);
      answer.modules.emplace_back(core::FailedModule{std::move(failed.path), std::move(failed.attribute), std::move(failed.error)});
    }
  }
  return answer;
}

std::expected<core::BuildAnswer, core::HostFailure> NodeHostRuntime::build(const core::BuildRequest& request) {
  BuildParams params;
  params.path = request.path;
  params.function = request.function;
  for (const auto& [name, value] : request.arguments) params.arguments.emplace(name, value);
  params.cwd = request.cwd;
  auto result = build(params);
  if (!result) return std::unexpected(host_failure(std::move(result).error()));
  return core::BuildAnswer{std::move(result->document), std::move(result->takes_anchor)};
}

}  // namespace zu::runtime
