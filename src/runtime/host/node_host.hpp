#pragma once
// Starting velto.zu.host for a project: the checks, the probe of a discovered interpreter, the child in
// a process group of its own (registered), the connection on its pipes, and "initialize" with the
// agreement on the protocol. A start gives a running host or one message; once a child exists, a
// failed start stops or kills it before it returns. Without a stop signal the wait for "initialize"
// has no time limit, only the host's exit (and a grace period after it) ends it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/async/borrowed.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/async/task.hpp"
#include "runtime/host/connection.hpp"
#include "runtime/host/host_process.hpp"
#include "runtime/protocol/session.hpp"

namespace zu::runtime {

struct NodeHostSpec {
  std::filesystem::path python;  // from python_candidates, or given explicitly
  std::string python_label;      // how messages name the interpreter
  std::filesystem::path project_folder;
  std::vector<std::string> sources;
  bool probe = false;  // the interpreter was discovered: probe it and hold it to 3.11 first
};

struct NodeHost {
  HostProcess process;
  InitializeResult initialize_result;
  HostConnection connection;  // the same connection as the process's
};

inline constexpr HostTimeLimit kHostGrace = std::chrono::seconds(5);

boost::asio::awaitable<std::expected<NodeHost, std::string>> start_node_host(
    NodeHostSpec spec, std::shared_ptr<HostMessageHandler> handler, HostTimeLimit grace,
    std::optional<StopSignal> stop, std::optional<CleanupFlag> cleanup_flag);

// The outcome of a request already issued on the process's connection, the host's exit watched beside
// it (the outcome looked at first). After an exit the outcome is awaited for `grace` more; then the
// connection is closed and the outcome (closed, as a rule) is returned. A pollable, so a race it takes
// part in sees an outcome that is ready at once; the process and the request must outlive it.
class HostReplyWait : public AsyncWait<HostReplyWait, HostOutcome> {
 public:
  HostReplyWait(HostTimeLimit grace, HostProcess& process, TaskHandle<HostOutcome>& request);
  HostReplyWait(HostReplyWait&&) noexcept = default;

  std::optional<HostOutcome> poll(const PollContext& cx);

 private:
  using Watching = Race<Borrowed<TaskHandle<HostOutcome>>, HostExitWait>;
  using Grace = Race<Borrowed<TaskHandle<HostOutcome>>, Deadline>;

  HostTimeLimit grace_;
  HostProcess* process_;
  TaskHandle<HostOutcome>* request_;
  std::optional<Watching> watching_;
  std::optional<Grace> after_exit_;
  bool closed_ = false;
};

inline HostReplyWait await_host_reply(HostTimeLimit grace, HostProcess& process, TaskHandle<HostOutcome>& request) {
  return HostReplyWait(grace, process, request);
}

// A graceful stop, then the host is dropped; the status when the end was seen.
boost::asio::awaitable<std::optional<int>> shutdown_host(NodeHost host, HostTimeLimit limit);
// The kill path, then the host is dropped.
boost::asio::awaitable<std::optional<int>> discard_host(NodeHost host);

}  // namespace zu::runtime
