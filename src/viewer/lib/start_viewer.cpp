#include "viewer/lib/start_viewer.hpp"

#include "viewer/lib/viewer_router.hpp"
#include "viewer/read/open_run.hpp"

namespace zu::viewer {

core::ErrorRecord listen_failure_record(const ListenFailure& failure) {
  return core::ErrorRecord{core::os_error_text(failure.error), core::ErrorClass::Io};
}

core::Result<BoundViewer> start_viewer(ViewerTarget target, std::uint16_t port, ViewerServices services) {
  auto listener = LoopbackListener::bind(port);
  if (!listener) return std::unexpected(listen_failure_record(listener.error()));
  std::string url = listener->url();
  Router router = build_viewer_router(listener->authority(), "", std::move(target), std::move(services));
  return BoundViewer{std::move(*listener), std::move(url), std::move(router)};
}

boost::asio::awaitable<core::Result<BoundViewer>> run_invocation_viewer(std::filesystem::path folder,
                                                                        std::uint16_t port, ViewerServices services) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) co_return std::unexpected(core::ErrorRecord{core::os_error_text(ec), core::ErrorClass::Io});
  auto check = [canonical]() -> core::Result<void> {
    auto read = open_run_folder(canonical);
    if (!read) return core::fail(core::ErrorClass::Io, read.error().text());
    return {};
  };
  auto checked = co_await services.pool->run(std::move(check));
  if (!checked) co_return std::unexpected(std::move(checked).error());
  if (!*checked) co_return std::unexpected(std::move(*checked).error());
  co_return start_viewer(RunTarget{std::move(canonical)}, port, std::move(services));
}

}  // namespace zu::viewer
