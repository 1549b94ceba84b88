#pragma once
// The stand-in of a `run --stand-in`: a peer on the socket handed in as standard input, or a Python
// function run in a stand-in answerer process, started before the engine and held by it as one part
// with the registry its answers are checked through.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/engine/engine.hpp"
#include "cli/engine/engine_stand_in.hpp"
#include "cli/verbs/run/run_options.hpp"
#include "core/error/error_record.hpp"
#include "core/util/unique_fd.hpp"
#include "providers/registry/provider_registry.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/stand_in/stand_in.hpp"

namespace zu::cli {

// The peer on a connected Unix-domain socket answers "initialize"; the failure text otherwise (the
// socket is closed with the connection).
boost::asio::awaitable<std::expected<std::shared_ptr<runtime::StandInAnswerer>, std::string>> start_socket_stand_in(
    core::UniqueFd socket, std::filesystem::path project_root, std::vector<std::string> sources);

// Starts the checked stand-in on the engine's runtime while the caller blocks. Errors: "the stand-in
// on standard input could not be started: <text>" and "the stand-in <file>#<function> could not be
// loaded: <reason>".
core::Result<std::shared_ptr<RunStandIn>> start_run_stand_in(StandInSpec spec, runtime::Runtime& runtime,
                                                             const std::filesystem::path& project_root,
                                                             const std::vector<std::string>& sources);

// Shuts a started stand-in down on the runtime (when the engine could not be built around it).
void shut_down_run_stand_in(runtime::Runtime& runtime, const std::shared_ptr<RunStandIn>& stand_in);

}  // namespace zu::cli
