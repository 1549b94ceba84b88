#pragma once
// Starting a Python stand-in: a node host started and initialized like any other, then told with
// "stand_in.load" which function of which file answers the run's paid calls. Succeeds with a running
// answerer or fails with one message, the host stopped.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/host/node_host.hpp"
#include "runtime/stand_in/stand_in.hpp"

namespace zu::runtime {

// `stand_in_path` is already absolute; `function` is sent as given.
boost::asio::awaitable<std::expected<std::shared_ptr<StandInAnswerer>, std::string>> start_stand_in_host(
    NodeHostSpec spec, std::filesystem::path stand_in_path, std::string function, StandInLimits limits = {});

}  // namespace zu::runtime
