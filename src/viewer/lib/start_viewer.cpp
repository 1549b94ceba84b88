#include "viewer/lib/start_viewer.hpp"

#include "core/util/random_hex.hpp"
#include "viewer/http/owner_gate.hpp"
#include "viewer/lib/viewer_router.hpp"
#include "viewer/read/open_run.hpp"

namespace zu::viewer {

namespace {

// The operating system's error of a failed bind (or of reading the bound address), class Io.
core::ErrorRecord listen_failure_record(const ListenFailure& failure) {
  return core::ErrorRecord{core::os_error_text(failure.error), core::ErrorClass::Io};
}

}  // namespace

core::Result<BoundViewer> start_viewer(ViewerTarget target, std::uint16_t port, ViewerServices services) {
  auto listener = LoopbackListener::bind(port);
  if (!listener) return std::unexpected(listen_failure_record(listener.error()));
  // A secret of this invocation alone: only its owner sees the address it prints.
  auto secret = core::random_hex(32);
  if (!secret) return std::unexpected(core::ErrorRecord{core::os_error_text(secret.error()), core::ErrorClass::Io});
  std::string url = owner_url(listener->url(), *secret);
  Router router =
      build_viewer_router(listener->authority(), "", std::move(target), std::move(services), std::move(*secret));
  return BoundViewer{std::move(*listener), std::move(url), std::move(router)};
}

boost::asio::awaitable<core::Result<BoundViewer>> run_invocation_viewer(std::filesystem::path folder,
                                                                        std::uint16_t port, ViewerServices services) {
  // Refusals name the folder as the caller gave it, which is how the user knows it.
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) co_return std::unexpected(core::io_error_with_path(folder.string(), ec));
  auto check = [canonical, shown = folder.string()]() -> core::Result<void> {
    auto read = open_run_folder(canonical);
    if (read) return {};
    // The log's absence is a run not yet started, so a missing file here is the plan.
    std::string reason = read.error().not_found() ? "it has no plan.json" : read.error().short_text();
    return core::fail(core::ErrorClass::Io, shown + " is not a run folder: " + reason);
  };
  auto checked = co_await services.pool->run(std::move(check));
  if (!checked) co_return std::unexpected(std::move(checked).error());
  if (!*checked) co_return std::unexpected(std::move(*checked).error());
  co_return start_viewer(RunTarget{std::move(canonical)}, port, std::move(services));
}

}  // namespace zu::viewer
