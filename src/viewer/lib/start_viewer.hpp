#pragma once
// Starting an invocation's own viewer: a loopback listener on the given port (0: the system chooses),
// the URL it prints and the router that serves it. The caller serves the router on the listener and
// decides when serving ends; nothing here prints or logs.

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error/error_record.hpp"
#include "viewer/http/listener.hpp"
#include "viewer/http/router.hpp"
#include "viewer/lib/viewer_state.hpp"

namespace zu::viewer {

struct BoundViewer {
  LoopbackListener listener;
  // "http://127.0.0.1:<port>/?token=<secret>": the address to print and open, the only place the
  // secret is shown.
  std::string url;
  Router router;
};

core::Result<BoundViewer> start_viewer(ViewerTarget target, std::uint16_t port, ViewerServices services);

// The folder made canonical and read once as a run on the pool, then start_viewer over it; nothing is
// bound when either step fails.
boost::asio::awaitable<core::Result<BoundViewer>> run_invocation_viewer(std::filesystem::path folder,
                                                                        std::uint16_t port, ViewerServices services);

}  // namespace zu::viewer
