#include "runtime/stand_in/stand_in_host.hpp"

#include "core/json/utf8.hpp"
#include "runtime/host/exit_status.hpp"

namespace zu::runtime {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::shared_ptr<StandInAnswerer>, std::string>> start_stand_in_host(
    NodeHostSpec spec, std::filesystem::path stand_in_path, std::string function, StandInLimits limits) {
  using Failure = std::unexpected<std::string>;
  std::string path = stand_in_path.string();
  // Tested before the host is started, so this refusal leaves no process behind to stop.
  if (!core::is_utf8(path)) co_return Failure("its path is not UTF-8, which the node protocol needs");
  auto started = co_await start_node_host(std::move(spec), no_request_handler(), limits.exit_grace, std::nullopt, std::nullopt);
  if (!started) co_return Failure(std::move(started).error());
  NodeHost host = std::move(*started);

  core::JsonValue params = stand_in_load_params_to_value(StandInLoadParams{std::move(path), std::move(function)});
  TaskHandle<HostOutcome> load = issue_host_request(host.connection, "stand_in.load", std::move(params));
  HostOutcome outcome = co_await await_host_reply(limits.exit_grace, host.process, load);

  std::string failure;
  if (outcome) {
    // Only `{}` counts as loaded. An object with members, a list or null falls through to the
    // failure text below.
    if (outcome->is_object() && outcome->as_object().empty())
      co_return start_stand_in(host.connection, std::move(host.process), limits);
    failure = "the stand-in host answered stand_in.load with something ZU cannot read";
  } else if (std::holds_alternative<HostClosed>(outcome.error())) {
    failure = "the stand-in host " + describe_exit_status(host.process.try_wait_child()) + " before it answered stand_in.load";
  } else if (auto* broken = std::get_if<HostFailed>(&outcome.error())) {
    failure = "the stand-in host broke the protocol: " + broken->text;
  } else {
    failure = std::get<RpcError>(outcome.error()).message;
  }
  (void)co_await stop_host(host.process, limits.stop, true);
  co_return Failure(std::move(failure));
}

}  // namespace zu::runtime
