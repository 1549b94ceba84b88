/*
 * Keeps started hosts for later runs and limits how many are leased at once. lease waits for a
 * permit, then takes the most recently returned idle host or starts a new one; the lease's
 * destructor passes the host to give_back, which shelves it or has it killed, and close stops what
 * the pool still holds. m_ guards the idle, stop and orphan lists and the remembered start
 * failure, and is never held across a co_await. cleanup_flag_ gathers the verdict: one unverified
 * stop turns it false.
 */
#include "runtime/host/node_host_pool.hpp"

#include <sched.h>

#include <cmath>
#include <fstream>

#include <boost/asio/this_coro.hpp>

#include "runtime/async/race.hpp"
#include "runtime/async/runtime.hpp"

namespace zu::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHostCap = 8;

// A forced stop; whether it was verified (the end seen, the group's kill verified).
asio::awaitable<bool> forced_stop(std::shared_ptr<NodeHost> host) {
  std::optional<int> status = co_await kill_host(host->process);
  // Read before the host is dropped, since the verdict lives in its process record.
  bool verified = status.has_value() && host->process.cleanup_verified();
  host.reset();
  co_return verified;
}

asio::awaitable<bool> graceful_stop(std::shared_ptr<NodeHost> host, HostTimeLimit grace) {
  std::optional<int> status = co_await stop_host(host->process, grace, true);
  bool verified = status.has_value() && host->process.cleanup_verified();
  // Dropped before the result is given, so whoever awaits this stop finds the host gone.
  host.reset();
  co_return verified;
}

// Whether a host can serve another run: its connection has not ended and its process has not exited.
bool host_usable(NodeHost& host) { return conn_is_open(host.connection) && !host.process.try_wait_child(); }

}  // namespace

std::optional<std::size_t> cgroup_cpu_limit(const fs::path& cgroup_root, std::string_view self_cgroup) {
  // cgroup v2 lists itself as "0::<path>".
  std::optional<std::string_view> path;
  while (!self_cgroup.empty()) {
    std::size_t lf = self_cgroup.find('\n');
    std::string_view line = self_cgroup.substr(0, lf);
    self_cgroup.remove_prefix(lf == std::string_view::npos ? self_cgroup.size() : lf + 1);
    if (line.starts_with("0::")) path = line.substr(3);
  }
  if (!path) return std::nullopt;
  std::optional<std::size_t> limit;
  // Walks from the process's own group up to the root, since a limit on any ancestor binds too;
  // the smallest wins. For "/a/b" it reads a/b, then a, then the root itself.
  for (fs::path at = fs::path(*path).relative_path();; at = at.parent_path()) {
    std::ifstream in(cgroup_root / at / "cpu.max");
    std::string quota;
    double period = 0;
    // A missing file, an unlimited "max" or a period of zero sets no limit at this level, and the
    // walk goes on.
    if (in >> quota >> period && quota != "max" && period > 0) {
      double q = std::strtod(quota.c_str(), nullptr);
      if (q > 0) {
        // Rounded up, so a quota of 150000 in a period of 100000 counts as 2 processors, and a
        // fraction of one still counts as 1.
        auto n = static_cast<std::size_t>(std::ceil(q / period));
        if (!limit || n < *limit) limit = n;
      }
    }
    if (at.empty()) break;
  }
  return limit;
}

std::optional<std::size_t> available_processors() {
  std::optional<std::size_t> count;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<std::size_t>(CPU_COUNT(&set));
  std::ifstream self("/proc/self/cgroup");
  std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  // The smaller of affinity and quota holds: 8 allowed processors with a quota of 2 give 2. When
  // only one of them is known, it stands alone.
  if (auto quota = cgroup_cpu_limit("/sys/fs/cgroup", text)) count = count ? std::min(*count, *quota) : *quota;
  if (count == 0) return std::nullopt;
  return count;
}

// An unknown count gives 1 host; 4 processors give 4, and 32 are cut to 8.
std::size_t default_host_limit() { return std::min(available_processors().value_or(1), kHostCap); }

std::shared_ptr<NodeHostPool> NodeHostPool::create(NodeHostSpec settings, std::size_t host_limit, HostTimeLimit stop_grace) {
  return std::shared_ptr<NodeHostPool>(new NodeHostPool(std::move(settings), host_limit, stop_grace));
}

std::size_t NodeHostPool::idle_count() {
  std::lock_guard lock(m_);
  return idle_.size();
}

asio::awaitable<std::expected<NodeHostLease, std::string>> NodeHostPool::lease(StopSignal stop) {
  using Failure = std::unexpected<std::string>;
  auto self = shared_from_this();
  // The stop comes first in the fixed order, so a run already stopped gets no host even when a
  // permit is free.
  auto won = co_await race(RaceOrder::Fixed, wait_stopped(stop), permits_.acquire());
  if (won.index() == 0) co_return Failure("the run was stopped");
  std::optional<Permit> permit = std::get<1>(std::move(won));
  if (!permit) co_return Failure("the node host pool is closed");

  // Ends with a usable host or with no idle ones left. The lock covers just the removal, so
  // checking and killing a host do not block other leases.
  for (;;) {
    std::optional<IdleEntry> entry;
    {
      std::lock_guard lock(m_);
      if (idle_.empty()) break;
      entry.emplace(std::move(idle_.back()));
      idle_.pop_back();
    }
    if (host_usable(entry->host))
      co_return NodeHostLease(self, std::move(entry->host), std::move(entry->route), std::move(*permit));
    // Gone while idle: replaced without a word; only an unverified stop is kept. (Arguments of co_await
    // calls are named: GCC 12 may destroy a temporary there twice.)
    auto gone = std::make_shared<NodeHost>(std::move(entry->host));
    if (!co_await forced_stop(std::move(gone))) cleanup_flag_->store(false);
  }
  {
    std::lock_guard lock(m_);
    // Once a start has failed, later leases that find no idle host get the same text without
    // spawning another child.
    if (start_failure_) co_return Failure(*start_failure_);
  }
  // The same route serves as the connection's handler and goes into the lease, so that a run can
  // be attached to the host after it has started.
  auto route = std::make_shared<HostRequestRoute>();
  std::shared_ptr<HostMessageHandler> handler = route;
  std::optional<CleanupFlag> flag = cleanup_flag_;
  std::optional<StopSignal> start_stop = stop;
  auto started = co_await start_node_host(settings_, std::move(handler), stop_grace_, std::move(start_stop), std::move(flag));
  if (started) co_return NodeHostLease(self, std::move(*started), std::move(route), std::move(*permit));
  // A failure under a raised stop may be due to the stop alone, so it is not remembered against
  // later runs.
  if (!stop.raised()) {
    std::lock_guard lock(m_);
    start_failure_ = started.error();
  }
  co_return Failure(std::move(started).error());
}

void NodeHostPool::give_back(NodeHost host, std::shared_ptr<HostRequestRoute> route, bool discard) {
  // The check may reap an ended child, and it is made before the lock is taken.
  if (!discard && host_usable(host)) {
    std::lock_guard lock(m_);
    idle_.push_back(IdleEntry{std::move(host), std::move(route)});
    return;
  }
  // This is called from a destructor, which cannot await, so the kill runs as a task whose handle
  // close collects.
  if (auto runtime = current_runtime()) {
    auto stop = spawn_task(*runtime, [h = std::make_shared<NodeHost>(std::move(host))]() mutable {
      return forced_stop(std::move(h));
    });
    std::lock_guard lock(m_);
    stops_.push_back(std::move(stop));
    return;
  }
  // With no runtime to run a kill on, the host is kept until close can end it.
  std::lock_guard lock(m_);
  orphans_.push_back(std::move(host));
}

NodeHostLease::~NodeHostLease() {
  if (!pool_) return;  // moved from
  if (host_) {
    NodeHost host = std::move(*host_);
    host_.reset();
    pool_->give_back(std::move(host), std::move(route_), discard);
  }
  permit_ = Permit();  // last, so a waiter it wakes finds the host returned
}

asio::awaitable<bool> NodeHostPool::close() {
  auto self = shared_from_this();
  std::vector<IdleEntry> idle;
  std::vector<TaskHandle<bool>> stops;
  std::vector<NodeHost> orphans;
  {
    // Swapped out so that the awaits below run without the lock; a host given back after this
    // point is not covered by this call.
    std::lock_guard lock(m_);
    idle.swap(idle_);
    stops.swap(stops_);
    orphans.swap(orphans_);
  }
  auto executor = co_await asio::this_coro::executor;
  std::vector<TaskHandle<bool>> started;
  // All stops are spawned before any is awaited, so they can overlap instead of each adding its
  // own grace period.
  for (IdleEntry& entry : idle)
    started.push_back(spawn_task(executor, [h = std::make_shared<NodeHost>(std::move(entry.host)), g = stop_grace_]() mutable {
      return graceful_stop(std::move(h), g);
    }));
  idle.clear();  // the routes go
  for (NodeHost& host : orphans)
    started.push_back(spawn_task(executor, [h = std::make_shared<NodeHost>(std::move(host))]() mutable {
      return forced_stop(std::move(h));
    }));
  orphans.clear();
  for (auto* list : {&stops, &started})
    for (TaskHandle<bool>& handle : *list) {
      TaskResult<bool> verified = co_await std::move(handle);
      // A stop task that failed has no verdict and counts as unverified.
      if (!verified || !*verified) cleanup_flag_->store(false);
    }
  // Reports on the flag's whole life, so an unverified cleanup during an earlier lease or start
  // also gives false.
  co_return cleanup_flag_->load();
}

}  // namespace zu::runtime
