#pragma once
// The one running Codex app-server of a run and its JSON-RPC state: requests numbered from 1 with a
// waiter registered before the message is queued, answers routed back by id, notifications by thread
// id, and the shared runtime that starts a session on first use, remembers start-up failures the user
// must fix, and closes it when the run ends. The writer and reader are tasks of their own on the
// engine's executor, owned by the session, so a dropped call never reaches them.
//
// Locks: `pending` before `threads`; none is held across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "providers/codex/codex_process.hpp"
#include "providers/codex/codex_readers.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/registry/provider_setup.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/async/channel.hpp"
#include "runtime/async/reply_slot.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/async/task.hpp"

namespace zu::providers {

struct CodexError {
  enum class Kind : unsigned char { Setup, Overloaded, Failed };
  Kind kind;
  std::string text;
};

inline constexpr std::string_view kCodexMcpUnlisted = "Codex's MCP servers could not be listed, so they cannot be turned off";
inline constexpr std::size_t kCodexLineCap = 64ULL * 1024 * 1024;

// A result, or a JSON-RPC error code.
using CodexAnswer = std::variant<core::JsonValue, std::int64_t>;

struct CodexNotice {
  std::string method;
  core::JsonValue params;
};
using CodexNotices = runtime::ChannelReceiver<CodexNotice>;

struct ThreadStartAnswer {
  CodexAnswer answer;
  std::optional<CodexNotices> notices;  // the thread's channel, subscribed before the answer came
};

struct PlainWaiter {
  runtime::ReplySender<CodexAnswer> reply;
};
struct ThreadStartWaiter {
  runtime::ReplySender<ThreadStartAnswer> reply;
};
struct TurnStartWaiter {
  std::string thread_id;
  runtime::ReplySender<CodexAnswer> reply;
};
using PendingRequest = std::variant<PlainWaiter, ThreadStartWaiter, TurnStartWaiter>;

// What the reader shares with the calls. Lock order: `pending_m` before `closed_m` (a request checks
// the end as it registers), `pending_m` before `threads_m`.
struct CodexProtocol {
  std::mutex closed_m;
  std::optional<std::string> closed_reason;
  std::mutex pending_m;
  std::unordered_map<std::uint64_t, PendingRequest> pending;
  std::mutex threads_m;
  std::unordered_map<std::string, runtime::ChannelSender<CodexNotice>> threads;

  std::string closed_error();
  // Sets the reason, then drops every waiter and every thread's channel.
  void end(std::string reason);
  void unsubscribe(const std::string& thread_id);
};

struct CodexSessionLimits {
  CodexStopLimits stop;
};

class CodexSession {
 public:
  CodexSession() = default;
  CodexSession(const CodexSession&) = delete;
  CodexSession& operator=(const CodexSession&) = delete;
  ~CodexSession();

  OwnedFolder runtime_folder;
  std::shared_ptr<CodexProtocol> protocol = std::make_shared<CodexProtocol>();
  std::mutex writer_m;
  std::optional<runtime::ChannelSender<core::JsonValue>> writer;
  runtime::AsyncMutex child_lock;
  std::optional<CodexChild> child;
  std::mutex tasks_m;
  std::vector<runtime::TaskHandle<void>> tasks;  // writer, reader
  runtime::StopSignal task_stop;
  std::atomic<std::uint64_t> next_request_id{0};
  std::optional<std::string> version;
  CodexSessionLimits limits;
};

// The id, or the closed-session text when the writer queue is gone (the waiter dropped then).
std::expected<std::uint64_t, std::string> send_codex_request(CodexSession& session, std::string_view method,
                                                             core::JsonValue params, PendingRequest waiter);
// Queued without a waiter; dropped when the queue is gone.
void send_codex_message(CodexSession& session, core::JsonValue message);
std::expected<core::JsonValue, CodexError> codex_answer_outcome(std::string_view method, std::optional<CodexAnswer> got,
                                                                CodexProtocol& protocol);

// Reads Codex's output line by line (8 KiB reads, 64 MiB per line) until it ends; then ends the
// protocol with the reason.
boost::asio::awaitable<void> read_codex_output(int fd, std::shared_ptr<CodexProtocol> protocol,
                                               runtime::WeakChannelSender<core::JsonValue> queue,
                                               std::size_t line_cap = kCodexLineCap);

// The run-wide stop after Codex reports its usage limit.
struct UsageLimitLatch {
  enum class State : unsigned char { Clear, ReachedUntil, ReachedForRun };
  State state = State::Clear;
  std::int64_t until = 0;
};

struct CodexLimits {
  std::chrono::nanoseconds start = std::chrono::seconds(60);
  std::chrono::nanoseconds finish = std::chrono::seconds(600);
  std::chrono::nanoseconds listing = std::chrono::seconds(30);
  std::chrono::nanoseconds collect = std::chrono::seconds(3);
  CodexStopLimits stop;
};

using UnixClock = std::function<std::int64_t()>;
// Whole seconds since 1970, 0 before it.
std::int64_t unix_seconds_now();

struct CodexSlot {
  struct NotStarted {};
  struct Running {
    std::shared_ptr<CodexSession> session;
  };
  struct Failed {
    std::string text;
  };
  std::variant<NotStarted, Running, Failed> state;
};

class CodexRuntime final : public ProviderCloser {
 public:
  CodexRuntime(CodexSetting program, CodexLimits limits = {}, UnixClock clock = unix_seconds_now,
               core::ChildGroupRegistry* registry = nullptr);

  boost::asio::awaitable<bool> close() override;

  const bool unavailable;
  const std::string program;  // the path, or why there is none
  const CodexLimits limits;
  const UnixClock clock;
  core::ChildGroupRegistry& registry;
  runtime::AsyncMutex start_lock;
  CodexSlot slot;  // under start_lock
  std::mutex latch_m;
  UsageLimitLatch latch;
};

boost::asio::awaitable<std::expected<std::shared_ptr<CodexSession>, CodexError>> acquire_codex_session(CodexRuntime& runtime);

}  // namespace zu::providers
