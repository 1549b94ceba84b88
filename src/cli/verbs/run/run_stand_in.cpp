#include "cli/verbs/run/run_stand_in.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json/utf8.hpp"
#include "core/util/environment.hpp"
#include "providers/setup/build_registry.hpp"
#include "runtime/host/connection.hpp"
#include "runtime/host/host_stream.hpp"
#include "runtime/host/message_handler.hpp"
#include "runtime/host/python_locate.hpp"
#include "runtime/host/wording.hpp"
#include "runtime/protocol/error_code.hpp"
#include "runtime/protocol/error_data.hpp"
#include "runtime/protocol/session.hpp"
#include "runtime/stand_in/stand_in_host.hpp"

namespace zu::cli {
namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<std::expected<std::shared_ptr<runtime::StandInAnswerer>, std::string>> start_socket_stand_in(
    core::UniqueFd socket, fs::path project_root, std::vector<std::string> sources) {
  using Failure = std::unexpected<std::string>;
  auto streams = runtime::socket_streams(socket.get());
  // The descriptor is closed whether or not the streams were made, so what socket_streams returns
  // must not rely on it staying open.
  socket.reset();
  if (!streams) co_return Failure(core::io_error_text(streams.error()));
  auto executor = co_await asio::this_coro::executor;
  runtime::HostConnection connection =
      runtime::start_host_connection(executor, std::move(*streams), runtime::no_request_handler());
  // Once the connection is started, each failure below leaves through this helper, which closes it
  // first; a bare Failure would skip that.
  const auto fail = [&](std::string text) {
    runtime::close_connection(connection, runtime::HostClosed{});
    return Failure(std::move(text));
  };
  std::string root = project_root.string();
  // A POSIX path may hold arbitrary bytes, but this one travels as a JSON string, so it is checked
  // before the request is built.
  if (!core::is_utf8(root)) co_return fail("the project folder's path is not UTF-8, which the node protocol needs");
  runtime::InitializeParams init;
  init.project_root = std::move(root);
  init.sources = std::move(sources);
  core::JsonValue params = runtime::initialize_params_to_value(init);
  std::string method = "initialize";
  std::optional<core::JsonValue> request_params = std::move(params);
  runtime::HostOutcome outcome = co_await runtime::host_request(connection, std::move(method), std::move(request_params));
  if (outcome) {
    auto result = runtime::initialize_result_from_value(std::move(*outcome));
    if (!result)
      co_return fail("it answered initialize with something ZU cannot read: " + runtime::humanize_json_error(result.error()));
    // An answer alone is not enough: the peer must also name the same protocol. Only then is the
    // connection left open and handed to start_stand_in.
    if (result->protocol != runtime::kNodeProtocol)
      co_return fail(runtime::protocol_mismatch_text(result->host.sdk_version, result->protocol));
    co_return runtime::start_stand_in(connection, std::nullopt);
  }
  const runtime::HostRequestError& error = outcome.error();
  if (std::holds_alternative<runtime::HostClosed>(error)) co_return fail("it closed the socket before it answered initialize");
  if (const auto* broken = std::get_if<runtime::HostFailed>(&error)) co_return fail("it broke the protocol: " + broken->text);
  // The closed and broken cases have returned above, so RpcError is the alternative left; std::get
  // would throw on a different one.
  const auto& refused = std::get<runtime::RpcError>(error);
  if (runtime::rpc_error_code_kind(refused) == runtime::ErrorCode::protocol_mismatch) {
    // When the error data yields a text, it stands in the message as the peer's protocol, with no
    // SDK version to go with it. Otherwise the peer's own message is passed on.
    if (auto named = runtime::take_error_data_text(runtime::error_data_from_opt_value(refused.data)))
      co_return fail(runtime::protocol_mismatch_text(std::nullopt, *named));
    co_return fail(refused.message);
  }
  co_return fail("it refused initialize: " + refused.message);
}

core::Result<std::shared_ptr<RunStandIn>> start_run_stand_in(StandInSpec spec, runtime::Runtime& runtime,
                                                             const fs::path& project_root,
                                                             const std::vector<std::string>& sources) {
  auto registry = providers::stand_in_registry(providers::ProviderKeys{});
  if (auto* socket = std::get_if<StandInSocket>(&spec)) {
    // The coroutine takes its root and sources by value, so it works on copies. get() blocks until
    // it finishes and would rethrow an exception that escaped it.
    auto started = asio::co_spawn(runtime.executor(), start_socket_stand_in(std::move(socket->fd), project_root, sources),
                                  asio::use_future)
                       .get();
    if (!started)
      return core::fail(core::ErrorClass::Host, "the stand-in on standard input could not be started: " + started.error());
    return std::make_shared<RunStandIn>(std::move(*started), std::move(registry));
  }
  if (auto* function = std::get_if<StandInFunction>(&spec)) {
    static const core::ProcessEnvironment environment;
    runtime::NodeHostSpec host;
    host.python = runtime::python_candidates(project_root, std::nullopt, environment);
    host.python_label = host.python.native();
    host.project_folder = project_root;
    host.sources = sources;
    host.probe = true;
    std::error_code ec;
    // The error_code form does not throw; if it fails, the path is used as it was joined. run_verb
    // resolves the path in the same way for the engine's extra root, so both should keep naming
    // the same folder.
    fs::path absolute = fs::absolute(function->path, ec);
    if (ec) absolute = function->path;
    auto started = asio::co_spawn(runtime.executor(),
                                  runtime::start_stand_in_host(std::move(host), absolute, function->function),
                                  asio::use_future)
                       .get();
    if (!started)
      return core::fail(core::ErrorClass::Host, "the stand-in " + function->file + "#" + function->function +
                                                    " could not be loaded: " + started.error());
    return std::make_shared<RunStandIn>(std::move(*started), std::move(registry));
  }
  return std::shared_ptr<RunStandIn>();
}

void shut_down_run_stand_in(runtime::Runtime& runtime, const std::shared_ptr<RunStandIn>& stand_in) {
  if (!stand_in) return;
  asio::co_spawn(runtime.executor(), stand_in->close(), asio::use_future).get();
}

}  // namespace zu::cli
