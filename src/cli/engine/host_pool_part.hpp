#pragma once
// The engine's node-host pool as one of its parts: hosts start when a step first leases one, and
// closing the engine stops every host the pool still holds.

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "cli/engine/engine.hpp"
#include "runtime/host/node_host_pool.hpp"

namespace zu::cli {

class HostPoolPart final : public EnginePart {
 public:
  HostPoolPart(const HostPoolSettings& settings, std::size_t host_limit);

  const std::shared_ptr<runtime::NodeHostPool>& pool() const { return pool_; }
  // Closes the pool; a later close stops only what was returned since.
  boost::asio::awaitable<void> close() override;
  // False once any close found a host's cleanup unverified.
  bool cleanup_verified() const { return verified_.load(); }

 private:
  std::shared_ptr<runtime::NodeHostPool> pool_;
  std::atomic<bool> verified_{true};
};

}  // namespace zu::cli
