/*
 * Translates the engine's pool settings into a host spec, creates the pool from it and closes that
 * pool with the engine.
 */
#include "cli/engine/host_pool_part.hpp"

namespace zu::cli {

namespace {

runtime::NodeHostSpec host_spec(const HostPoolSettings& settings) {
  runtime::NodeHostSpec spec;
  spec.python = settings.python;
  spec.python_label = settings.python_shown;
  spec.project_folder = settings.host_root;
  spec.sources = settings.sources;
  spec.probe = settings.check_python;
  return spec;
}

}  // namespace

HostPoolPart::HostPoolPart(const HostPoolSettings& settings, std::size_t host_limit)
    : pool_(runtime::new_host_pool(host_spec(settings), host_limit)) {}

boost::asio::awaitable<void> HostPoolPart::close() {
  bool verified = co_await pool_->close();
  // Only false is ever stored, so a later verified close cannot hide an earlier unverified one.
  if (!verified) verified_.store(false);
}

}  // namespace zu::cli
