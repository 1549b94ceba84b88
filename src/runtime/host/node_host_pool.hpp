#pragma once
// The node hosts of one engine, shared by its runs: at most `host_limit` leases at once (a fair
// semaphore), the idle hosts as a stack (the one returned last is leased first), the forced stops in
// flight, the hosts dropped where no runtime was current, the remembered start failure, and the shared
// cleanup flag. A lease is the only way to a host; dropping it returns the host or stops it, then
// frees the permit. Closing stops everything the pool holds and tells whether every cleanup was
// verified; leases keep working after a close.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/async/semaphore.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/async/task.hpp"
#include "runtime/host/host_request_route.hpp"
#include "runtime/host/node_host.hpp"

namespace zu::runtime {

class NodeHostPool;

// Processors this process may use: its CPU affinity and a cgroup v2 quota rounded up; none when neither
// can be read.
std::optional<std::size_t> available_processors();
// The processors this process may use, at most 8; 1 when that cannot be read.
std::size_t default_host_limit();
// The quota of the cgroup named by /proc/self/cgroup's text, or of its nearest ancestor with one, in
// whole processors rounded up; none without a quota. `cgroup_root` is where cgroup v2 is mounted.
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& cgroup_root, std::string_view self_cgroup);

class NodeHostLease {
 public:
  NodeHostLease(NodeHostLease&&) noexcept = default;
  NodeHostLease& operator=(NodeHostLease&&) = delete;
  ~NodeHostLease();

  NodeHost* host() { return host_ ? &*host_ : nullptr; }
  const std::shared_ptr<HostRequestRoute>& route() const { return route_; }
  NodeHostPool& pool() const { return *pool_; }
  // When set at the drop, the host is stopped instead of returned.
  bool discard = false;

 private:
  friend class NodeHostPool;
  NodeHostLease(std::shared_ptr<NodeHostPool> pool, NodeHost host, std::shared_ptr<HostRequestRoute> route, Permit permit)
      : host_(std::move(host)), route_(std::move(route)), pool_(std::move(pool)), permit_(std::move(permit)) {}

  std::optional<NodeHost> host_;
  std::shared_ptr<HostRequestRoute> route_;
  std::shared_ptr<NodeHostPool> pool_;
  Permit permit_;
};

class NodeHostPool : public std::enable_shared_from_this<NodeHostPool> {
 public:
  static constexpr HostTimeLimit kStopGrace = std::chrono::seconds(5);

  // `settings` start every new host; a limit of 0 counts as 1.
  static std::shared_ptr<NodeHostPool> create(NodeHostSpec settings, std::size_t host_limit,
                                              HostTimeLimit stop_grace = kStopGrace);

  // A permit (the stop looked at first), then the idle host returned last that is still usable, else
  // the remembered start failure, else a new host. Fails with "the run was stopped", "the node host
  // pool is closed" or a start's message, which is remembered unless the stop is raised by then.
  boost::asio::awaitable<std::expected<NodeHostLease, std::string>> lease(StopSignal stop);
  // Stops every idle host gracefully, awaits the forced stops in flight and force-stops the orphans;
  // true when every cleanup so far was verified.
  boost::asio::awaitable<bool> close();

  HostTimeLimit stop_grace() const { return stop_grace_; }
  const NodeHostSpec& settings() const { return settings_; }
  std::size_t idle_count();
  bool cleanup_verified() const { return cleanup_flag_->load(); }

 private:
  friend class NodeHostLease;
  struct IdleEntry {
    NodeHost host;
    std::shared_ptr<HostRequestRoute> route;
  };

  NodeHostPool(NodeHostSpec settings, std::size_t host_limit, HostTimeLimit stop_grace)
      : settings_(std::move(settings)), stop_grace_(stop_grace), permits_(host_limit == 0 ? 1 : host_limit) {}

  void give_back(NodeHost host, std::shared_ptr<HostRequestRoute> route, bool discard);

  NodeHostSpec settings_;
  HostTimeLimit stop_grace_;
  Semaphore permits_;
  CleanupFlag cleanup_flag_ = new_cleanup_flag();

  std::mutex m_;
  std::vector<IdleEntry> idle_;
  std::vector<TaskHandle<bool>> stops_;
  std::vector<NodeHost> orphans_;
  std::optional<std::string> start_failure_;
};

inline std::shared_ptr<NodeHostPool> new_host_pool(NodeHostSpec settings, std::size_t host_limit) {
  return NodeHostPool::create(std::move(settings), host_limit);
}

}  // namespace zu::runtime
