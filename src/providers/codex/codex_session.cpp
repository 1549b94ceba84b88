/*
 * Starts a Codex app-server process, speaks JSON-RPC with it line by line over its pipes, and
 * stops it again. acquire_codex_session hands out the live session or starts one. A request
 * registers a waiter under its id and queues the message for the writer task; the reader task
 * parses each output line and routes it to that waiter or to the channel of the thread it names.
 * Both sides meet in CodexProtocol, whose end() fails all outstanding calls at once. Stopping must
 * close Codex's input first, then stop the child, then end the tasks.
 */
#include "providers/codex/codex_session.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "providers/codex/codex_files.hpp"
#include "runtime/async/race.hpp"

namespace zu::providers {

namespace {
// Declared ahead because CodexRuntime::close() calls it before its definition near the end.
boost::asio::awaitable<void> close_codex_runtime(CodexRuntime& runtime);
}  // namespace

namespace asio = boost::asio;
using core::JsonObject;
using core::JsonValue;

namespace {

// An empty line counts as blank too, so handle_line skips it instead of failing to parse it.
bool is_blank_line(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
  return true;
}

// Accepts null so that lookups can be chained: a missing outer member, a missing inner one and one
// that is not text all give null. The result points into the given value and must be used before
// that value is moved away.
const JsonValue* text_member(const JsonValue* value, std::string_view name) {
  const JsonValue* m = value ? value->find(name) : nullptr;
  return m != nullptr && m->is_text() ? m : nullptr;
}

// The descriptor object owns fd, so Codex's input closes when this coroutine's frame goes. The
// queue is borrowed from codex_writer_task, which outlives the body.
asio::awaitable<void> writer_body(int fd, runtime::ChannelReceiver<JsonValue>& queue) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  std::string line;
  while (true) {
    std::optional<JsonValue> next = co_await queue.receive();
    // An empty receive means that no message can come any more: the session has dropped its
    // sender. This is the normal way for the writer to end.
    if (!next) break;
    line.clear();
    core::write_compact(line, *next);
    line.push_back('\n');
    // All of it, across partial writes; a failure (EPIPE included) ends the writer.
    auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    if (ec || n != line.size()) break;
  }
}

// The race lets the stop signal end the writer even while a write is stuck on a full pipe.
asio::awaitable<void> codex_writer_task(int fd, runtime::ChannelReceiver<JsonValue> queue, runtime::StopSignal stop) {
  co_await runtime::race(runtime::RaceOrder::Fixed, writer_body(fd, queue), runtime::wait_stopped(stop));
  // Leaving closes Codex's input (the descriptor went with the body) and the queue.
  queue.close();
}

asio::awaitable<void> codex_reader_task(int fd, std::shared_ptr<CodexProtocol> protocol,
                                        runtime::WeakChannelSender<JsonValue> queue, runtime::StopSignal stop) {
  auto won = co_await runtime::race(runtime::RaceOrder::Fixed, read_codex_output(fd, protocol, queue), runtime::wait_stopped(stop));
  // Index 1 means the stop signal won, so the reading coroutine was cut off before it could record
  // an end. In the other case it has already called end() with a more exact reason, which a call
  // here would overwrite.
  if (won.index() == 1) protocol->end("Codex exited");
}

}  // namespace

// The fallback text covers a writer queue that is gone before the reader has recorded why the
// session ended.
std::string CodexProtocol::closed_error() {
  std::lock_guard lock(closed_m);
  return closed_reason.value_or("Codex exited");
}

// The maps are swapped into locals, so waiters and channels are destroyed after the locks are
// released and no two locks are held together. Destroying a waiter without a reply gives its
// caller an empty answer, which codex_answer_outcome turns into the stored reason. Each call
// replaces the reason, so the reader returns right after its first one.
void CodexProtocol::end(std::string reason) {
  {
    std::lock_guard lock(closed_m);
    closed_reason = std::move(reason);
  }
  std::unordered_map<std::uint64_t, PendingRequest> waiters;
  {
    std::lock_guard lock(pending_m);
    waiters.swap(pending);
  }
  std::unordered_map<std::string, runtime::ChannelSender<CodexNotice>> channels;
  {
    std::lock_guard lock(threads_m);
    channels.swap(threads);
  }
}

void CodexProtocol::unsubscribe(const std::string& thread_id) {
  // Declared before the lock so that it is destroyed after it: the channel is dropped once
  // threads_m is free. An unknown thread id changes nothing.
  std::optional<runtime::ChannelSender<CodexNotice>> gone;
  std::lock_guard lock(threads_m);
  if (auto it = threads.find(thread_id); it != threads.end()) {
    gone.emplace(std::move(it->second));
    threads.erase(it);
  }
}

CodexSession::~CodexSession() {
  // Dropped unstopped: the tasks end now; the child record kills the group; the folder goes.
  task_stop.raise();
}

namespace {
// Takes the child's pipes and starts the writer and the reader on the executor.
std::expected<std::shared_ptr<CodexSession>, CodexError> open_codex_session(CodexChild child, core::ChildProcess pipes,
                                                                            OwnedFolder folder,
                                                                            const asio::any_io_executor& executor,
                                                                            CodexSessionLimits limits) {
  // Both pipes are needed: without input no request can be sent, and without output no answer can
  // be read. This is checked before any task exists, so only the child and the folder have to be
  // given up here.
  if (!pipes.stdin_fd || !pipes.stdout_fd) {
    pipes.stdin_fd.reset();
    pipes.stdout_fd.reset();
    { OwnedFolder gone(std::move(folder)); }
    child.release_group();
    return std::unexpected(CodexError{CodexError::Kind::Failed, "Codex has no pipes"});
  }
  auto session = std::make_shared<CodexSession>();
  session->limits = limits;
  session->runtime_folder = std::move(folder);
  auto [sender, receiver] = runtime::unbounded_channel<JsonValue>();
  // The reader also queues messages, such as refusals and interrupts, but holds only a weak
  // sender. That leaves session->writer as the one strong sender, so dropping it in
  // stop_codex_session ends the writer's loop even while the reader still runs.
  runtime::WeakChannelSender<JsonValue> weak(sender);
  session->writer.emplace(std::move(sender));
  session->child.emplace(std::move(child));
  // The tasks receive the descriptors, the protocol and the stop signal, but not the session. If
  // they held the session, its last reference could not go while they run, and its destructor
  // could not raise the signal that ends them.
  auto writer = runtime::spawn_task(executor, codex_writer_task(pipes.stdin_fd.release(), std::move(receiver), session->task_stop));
  auto reader = runtime::spawn_task(executor,
                                    codex_reader_task(pipes.stdout_fd.release(), session->protocol, weak, session->task_stop));
  session->tasks.push_back(std::move(writer));
  session->tasks.push_back(std::move(reader));
  return session;
}

// A session counts as alive only with no recorded end and both tasks running. The size test also
// rejects a stopped session, whose task list stop_codex_session has emptied. The task test catches
// a writer that failed on a broken pipe before the reader noticed anything.
bool codex_session_alive(CodexSession& session) {
  {
    std::lock_guard lock(session.protocol->closed_m);
    if (session.protocol->closed_reason) return false;
  }
  std::lock_guard lock(session.tasks_m);
  if (session.tasks.size() != 2) return false;
  for (auto& t : session.tasks)
    if (t.is_finished()) return false;
  return true;
}

// Returns when the process is reaped, its group killed and both tasks have ended.
asio::awaitable<void> stop_codex_session(CodexSession& session) {
  {
    // Dropping the sender lets the writer finish and close Codex's input, so Codex can see the end
    // of its input before the child is stopped. Moving from an optional leaves it engaged, hence
    // the reset, which makes later sends fail cleanly.
    std::optional<runtime::ChannelSender<JsonValue>> gone;
    std::lock_guard lock(session.writer_m);
    if (session.writer) gone.emplace(std::move(*session.writer));
    session.writer.reset();
  }
  {
    // The child is taken out under the lock, so a second stop finds none and does not stop it
    // twice.
    runtime::AsyncLock held = co_await session.child_lock.lock();
    std::optional<CodexChild> child = std::move(session.child);
    session.child.reset();
    if (child) co_await stop_codex_child(*child, session.limits.stop);
  }
  std::vector<runtime::TaskHandle<void>> tasks;
  {
    std::lock_guard lock(session.tasks_m);
    tasks.swap(session.tasks);
  }
  // Raised after the child is stopped, so the reader can go on taking output until then. The
  // handles were moved out first, because tasks_m must not be held across the waits below.
  session.task_stop.raise();
  for (auto& t : tasks) (void)co_await std::move(t);
}
}  // namespace

std::expected<std::uint64_t, std::string> send_codex_request(CodexSession& session, std::string_view method,
                                                             JsonValue params, PendingRequest waiter) {
  // fetch_add returns the value before the addition, so the first request gets 0 + 1 = 1.
  // Concurrent callers get different ids without a lock.
  const std::uint64_t id = session.next_request_id.fetch_add(1) + 1;
  {
    std::lock_guard lock(session.protocol->pending_m);
    // A waiter registered after the reader ended would never be answered: the end is the answer now.
    // The reader sets the reason before it empties `pending`, so one of the two sees the other.
    {
      std::lock_guard closed(session.protocol->closed_m);
      if (session.protocol->closed_reason) return std::unexpected(*session.protocol->closed_reason);
    }
    // emplace would keep an entry already stored under this id and discard the new waiter, so the
    // place is cleared first.
    session.protocol->pending.erase(id);
    session.protocol->pending.emplace(id, std::move(waiter));
  }
  JsonObject message;
  message.insert({"jsonrpc", "2.0"});
  message.insert({"id", id});
  message.insert({"method", method});
  message.insert({"params", std::move(params)});
  {
    std::lock_guard lock(session.writer_m);
    if (session.writer && session.writer->send(JsonValue(std::move(message)))) return id;
  }
  {
    // The message was not queued, so the waiter is withdrawn or it would stay in the map
    // unanswered. It may be gone already if end() emptied the map in the meantime, hence the
    // lookup. The lock is released before the waiter is destroyed.
    std::optional<PendingRequest> gone;
    std::lock_guard lock(session.protocol->pending_m);
    if (auto it = session.protocol->pending.find(id); it != session.protocol->pending.end()) {
      gone.emplace(std::move(it->second));
      session.protocol->pending.erase(it);
    }
  }
  return std::unexpected(session.protocol->closed_error());
}

void send_codex_message(CodexSession& session, JsonValue message) {
  std::lock_guard lock(session.writer_m);
  if (session.writer) (void)session.writer->send(std::move(message));
}

// An empty answer means the waiter was dropped unanswered, so the text is the reason the session
// ended. An error code becomes text: -32600 for "turn/start" gives "Codex refused turn/start
// (error -32600)". Code -32001 gets a kind of its own, so callers can tell overload from refusal.
std::expected<JsonValue, CodexError> codex_answer_outcome(std::string_view method, std::optional<CodexAnswer> got,
                                                          CodexProtocol& protocol) {
  if (!got) return std::unexpected(CodexError{CodexError::Kind::Failed, protocol.closed_error()});
  if (auto* result = std::get_if<JsonValue>(&*got)) return std::move(*result);
  const std::int64_t code = std::get<std::int64_t>(*got);
  if (code == -32001) return std::unexpected(CodexError{CodexError::Kind::Overloaded, "Codex is overloaded (error -32001)"});
  return std::unexpected(CodexError{CodexError::Kind::Failed,
                                    "Codex refused " + std::string(method) + " (error " + std::to_string(code) + ")"});
}

namespace {
// The method is taken by value because its text is needed again after the wait, when a view given
// by the caller might no longer be valid.
asio::awaitable<std::expected<JsonValue, CodexError>> codex_request(CodexSession& session, std::string method, JsonValue params) {
  auto [reply, answer] = runtime::reply_slot<CodexAnswer>();
  auto id = send_codex_request(session, method, std::move(params), PlainWaiter{std::move(reply)});
  if (!id) co_return std::unexpected(CodexError{CodexError::Kind::Failed, std::move(id).error()});
  std::optional<CodexAnswer> got = co_await std::move(answer);
  co_return codex_answer_outcome(method, std::move(got), *session.protocol);
}

// The dispatch of one classified message, on the reader.
void route_codex_message(CodexProtocol& protocol, const runtime::WeakChannelSender<JsonValue>& queue, CodexMessage message) {
  if (auto* response = std::get_if<CodexResponse>(&message)) {
    std::lock_guard lock(protocol.pending_m);
    auto it = protocol.pending.find(response->id);
    if (it == protocol.pending.end()) return;
    // The waiter leaves the map before it is answered, so a repeated response with the same id
    // finds nothing and is ignored. pending_m stays held during the visit; the thread branch takes
    // threads_m inside it, in the agreed lock order.
    PendingRequest waiter = std::move(it->second);
    protocol.pending.erase(it);
    std::visit(
        [&](auto& w) {
          using W = std::decay_t<decltype(w)>;
          if constexpr (std::is_same_v<W, PlainWaiter>) {
            (void)w.reply.send(std::move(response->outcome));
          } else if constexpr (std::is_same_v<W, ThreadStartWaiter>) {
            // The channel is registered here, on the reader, before the next line is handled. If
            // the caller subscribed only after getting its answer, notifications that directly
            // follow the response would find no channel and be lost.
            std::optional<CodexNotices> notices;
            std::optional<std::string> thread_id;
            if (auto* result = std::get_if<JsonValue>(&response->outcome))
              if (const JsonValue* id = text_member(result->find("thread"), "id")) {
                thread_id = id->as_text();
                auto [tx, rx] = runtime::unbounded_channel<CodexNotice>();
                std::lock_guard threads_lock(protocol.threads_m);
                // A channel left under the same thread id is replaced; emplace alone would keep
                // the old one.
                protocol.threads.erase(*thread_id);
                protocol.threads.emplace(*thread_id, std::move(tx));
                notices.emplace(std::move(rx));
              }
            if (!w.reply.send(ThreadStartAnswer{std::move(response->outcome), std::move(notices)}) && thread_id) {
              // Nobody waits for this thread: no channel stays behind for it.
              std::lock_guard threads_lock(protocol.threads_m);
              protocol.threads.erase(*thread_id);
            }
          } else {
            // The turn id is copied out before the outcome is moved into the reply. If the caller
            // is gone, the send fails and the id is used to interrupt the turn, which would
            // otherwise run on with nobody to take its result.
            std::optional<std::string> turn_id;
            if (auto* result = std::get_if<JsonValue>(&response->outcome))
              if (const JsonValue* id = text_member(result->find("turn"), "id")) turn_id = id->as_text();
            if (!w.reply.send(std::move(response->outcome)) && turn_id)
              (void)queue.send(codex_interrupt_turn(w.thread_id, *turn_id));
          }
        },
        waiter);
    return;
  }
  // Requests from Codex are refused with JSON-RPC's "method not found" code, so that Codex is not
  // left waiting. The id goes back exactly as received, whether it was a number or text.
  if (auto* request = std::get_if<CodexRequest>(&message)) {
    JsonObject error;
    error.insert({"code", -32601});
    error.insert({"message", "zezuv-ud answers no requests"});
    JsonObject answer;
    answer.insert({"jsonrpc", "2.0"});
    answer.insert({"id", std::move(request->id)});
    answer.insert({"error", std::move(error)});
    (void)queue.send(JsonValue(std::move(answer)));
    return;
  }
  if (auto* notice = std::get_if<CodexNotification>(&message)) {
    // Notifications that name no thread, or one without a subscriber, are dropped. Handing over
    // the rest never waits for the receiver.
    const JsonValue* thread = text_member(&notice->params, "threadId");
    if (thread == nullptr) return;
    std::lock_guard lock(protocol.threads_m);
    auto it = protocol.threads.find(thread->as_text());
    if (it == protocol.threads.end()) return;
    (void)it->second.send(CodexNotice{std::move(notice->method), std::move(notice->params)});
  }
}


// False when the line ended the session.
bool handle_line(std::string_view line, CodexProtocol& protocol, const runtime::WeakChannelSender<JsonValue>& queue) {
  if (is_blank_line(line)) return true;
  auto parsed = core::parse_json(line);
  if (!parsed) {
    protocol.end("Codex sent a line that is not JSON");
    return false;
  }
  // Valid JSON that is not an object, such as a number or a list, is skipped, while text that is
  // not JSON ends the session.
  if (!parsed->is_object()) return true;
  CodexMessage message = classify_codex_message(parsed->as_object());
  // A fault carries no id, so it cannot be matched to the request that caused it. Ending the
  // session fails every waiter instead of leaving one of them waiting forever.
  if (auto* fault = std::get_if<CodexFault>(&message)) {
    protocol.end(std::move(fault->message));
    return false;
  }
  if (std::holds_alternative<CodexIgnored>(message)) return true;
  route_codex_message(protocol, queue, std::move(message));
  return true;
}

}  // namespace

asio::awaitable<void> read_codex_output(int fd, std::shared_ptr<CodexProtocol> protocol,
                                        runtime::WeakChannelSender<JsonValue> queue, std::size_t line_cap) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  std::string line;
  std::array<char, 8192> buffer;
  while (true) {
    // Errors arrive as a value, and the n bytes are handled before ec is looked at. A read may
    // hold several lines or part of one: after {"a":1}\n{"b" the first line is handled and {"b"
    // stays in `line` until a later read brings its newline.
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    const char* p = buffer.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) {
        line.append(p, end);
        break;
      }
      line.append(p, nl);
      p = nl + 1;
      // The break leaves the oversized line uncleared, so the check after the loop sees it and
      // ends the session. That check also catches a line that has outgrown the cap before any
      // newline came.
      if (line.size() > line_cap) break;
      if (!handle_line(line, *protocol, queue)) co_return;
      line.clear();
    }
    if (line.size() > line_cap) {
      protocol->end("Codex sent a message over 64 MiB");
      co_return;
    }
    if (ec == asio::error::eof) {
      // The last line may lack its newline and is still handled. If it ends the session itself,
      // its reason stands and is not replaced by "Codex exited".
      if (!line.empty() && !handle_line(line, *protocol, queue)) co_return;
      protocol->end("Codex exited");
      co_return;
    }
    if (ec) {
      protocol->end("Codex's output is unreadable");
      co_return;
    }
  }
}

std::int64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

namespace {
// The seventeen switches every Codex command runs under, in order.
const std::vector<std::string>& codex_fixed_switches() {
  // Each entry is a bare key=value text; with_switches puts "-c" before it, so these 17 entries
  // become 34 arguments.
  static const std::vector<std::string> switches = {
      "notify=[]",
      "features.memories=false",
      "features.hooks=false",
      "features.apps=false",
      "features.plugins=false",
      "features.shell_tool=false",
      "features.unified_exec=false",
      "features.multi_agent=false",
      "features.browser_use=false",
      "features.computer_use=false",
      "features.in_app_browser=false",
      "features.view_image=false",
      "features.goals=false",
      "features.sleep_tool=false",
      "features.tool_suggest=false",
      "features.skill_search=false",
      "web_search=\"disabled\"",
  };
  return switches;
}
}  // namespace

// `program` has two meanings: the path when there is a setting, otherwise the error text, which
// acquire_codex_session reports when `unavailable` is true. A null registry selects the shared one
// from codex_child_groups().
CodexRuntime::CodexRuntime(CodexSetting setting, CodexLimits l, UnixClock c, core::ChildGroupRegistry* r)
    : unavailable(!setting.has_value()),
      program(setting ? setting->string() : setting.error()),
      limits(l),
      clock(std::move(c)),
      registry(r ? *r : codex_child_groups()) {}

asio::awaitable<bool> CodexRuntime::close() {
  co_await close_codex_runtime(*this);
  co_return true;
}

namespace {

// The head comes first, then the fixed switches, then the extra ones: head {"app-server"} with the
// extra "x=1" begins "app-server", "-c", "notify=[]" and ends "-c", "x=1".
std::vector<std::string> with_switches(std::vector<std::string> head, const std::vector<std::string>& switches,
                                       const std::vector<std::string>& more = {}) {
  for (const auto& s : switches) {
    head.push_back("-c");
    head.push_back(s);
  }
  for (const auto& s : more) {
    head.push_back("-c");
    head.push_back(s);
  }
  return head;
}

// The Setup kind has a lasting effect: acquire_codex_session stores its text and answers later
// calls with it, without trying again.
CodexError setup_error(std::string text) { return CodexError{CodexError::Kind::Setup, std::move(text)}; }

// Runs Codex twice in the same new folder: once to list the configured MCP servers, then as the
// app-server with those servers switched off. A session is returned only after the handshake has
// succeeded.
asio::awaitable<std::expected<std::shared_ptr<CodexSession>, CodexError>> start_session(CodexRuntime& runtime) {
  auto folder = OwnedFolder::create();
  if (!folder) co_return std::unexpected(CodexError{CodexError::Kind::Failed, std::move(folder).error()});
  const std::filesystem::path program(runtime.program);

  std::vector<std::string> listing_args = with_switches({}, codex_fixed_switches());
  listing_args.insert(listing_args.end(), {"mcp", "list", "--json"});
  std::optional<std::string> listed = co_await run_codex_listing(
      runtime.registry, codex_command(program, std::move(listing_args), folder->path()), runtime.limits.listing, kCodexLineCap);
  // Stays empty when the listing fails, is not a JSON list or yields no usable switches. Start-up
  // then stops, since running on would leave MCP servers enabled. An empty set of switches is
  // still a success.
  std::optional<std::vector<std::string>> mcp;
  if (listed)
    if (auto parsed = core::parse_json(*listed); parsed && parsed->is_list())
      if (auto switches = codex_mcp_switches(*parsed)) mcp = std::move(*switches);
  if (!mcp) co_return std::unexpected(setup_error(std::string(kCodexMcpUnlisted)));

  auto spawned = spawn_codex(runtime.registry, codex_command(program, with_switches({"app-server"}, codex_fixed_switches(), *mcp),
                                                             folder->path()));
  if (!spawned) {
    switch (spawned.error().kind) {
      case CodexSpawnError::Missing: co_return std::unexpected(setup_error(std::string(kCodexNotInstalled)));
      case CodexSpawnError::Other:
        co_return std::unexpected(setup_error("Codex image generation cannot start codex: " + spawned.error().system_text));
      // Reported as Failed rather than Setup, so it is not remembered as something the user must
      // fix.
      case CodexSpawnError::Stopping: co_return std::unexpected(CodexError{CodexError::Kind::Failed, "the command is stopping"});
    }
  }
  auto opened = open_codex_session(std::move(spawned->first), std::move(spawned->second), std::move(*folder),
                                   co_await asio::this_coro::executor, CodexSessionLimits{runtime.limits.stop});
  if (!opened) co_return std::unexpected(std::move(opened).error());
  std::shared_ptr<CodexSession> session = std::move(*opened);

  // The order matters: "initialize" must be answered before the "initialized" notification goes
  // out, and the account is read after that. The lambda captures nothing and takes the session as
  // a parameter, so its coroutine does not depend on the closure object.
  auto handshake = [](CodexSession& s) -> asio::awaitable<std::expected<void, CodexError>> {
    JsonObject client;
    client.insert({"name", "zezuv-ud"});
    client.insert({"version", "0.5.0"});
    JsonObject params;
    params.insert({"clientInfo", std::move(client)});
    auto initialized = co_await codex_request(s, "initialize", JsonValue(std::move(params)));
    if (!initialized) co_return std::unexpected(std::move(initialized).error());
    JsonObject note;
    note.insert({"jsonrpc", "2.0"});
    note.insert({"method", "initialized"});
    send_codex_message(s, JsonValue(std::move(note)));
    auto account = co_await codex_request(s, "account/read", JsonValue(JsonObject{}));
    if (!account) co_return std::unexpected(std::move(account).error());
    if (auto checked = check_codex_account(*account); !checked) co_return std::unexpected(setup_error(std::move(checked).error()));
    s.version = codex_version(*initialized);
    co_return std::expected<void, CodexError>{};
  };
  auto shaken = co_await handshake(*session);
  if (!shaken) {
    // Stopped explicitly, because merely dropping the session would not wait for the process to be
    // reaped and the tasks to end.
    co_await stop_codex_session(*session);
    co_return std::unexpected(std::move(shaken).error());
  }
  co_return session;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<CodexSession>, CodexError>> acquire_codex_session(CodexRuntime& runtime) {
  // Held through the whole start, so callers arriving together wait for one start and then share
  // its session.
  runtime::AsyncLock held = co_await runtime.start_lock.lock();
  if (auto* failed = std::get_if<CodexSlot::Failed>(&runtime.slot.state)) co_return std::unexpected(setup_error(failed->text));
  if (auto* running = std::get_if<CodexSlot::Running>(&runtime.slot.state)) {
    // This copy keeps the session alive after the slot is cleared below. The slot is cleared
    // before the wait, so it no longer refers to a session that is being stopped.
    std::shared_ptr<CodexSession> session = running->session;
    if (codex_session_alive(*session)) co_return session;
    runtime.slot.state = CodexSlot::NotStarted{};
    co_await stop_codex_session(*session);
  }
  if (runtime.unavailable) co_return std::unexpected(setup_error(runtime.program));
  auto started = co_await start_session(runtime);
  if (!started) {
    // Only Setup errors are stored. After another failure the slot is still NotStarted, so the
    // next call tries again.
    if (started.error().kind == CodexError::Kind::Setup) runtime.slot.state = CodexSlot::Failed{started.error().text};
    co_return std::unexpected(std::move(started).error());
  }
  runtime.slot.state = CodexSlot::Running{*started};
  co_return std::move(*started);
}

namespace {
asio::awaitable<void> close_codex_runtime(CodexRuntime& runtime) {
  // Waits for a start in progress, so a session just being opened is stopped too. Resetting the
  // slot also forgets a stored failure.
  runtime::AsyncLock held = co_await runtime.start_lock.lock();
  if (auto* running = std::get_if<CodexSlot::Running>(&runtime.slot.state)) {
    std::shared_ptr<CodexSession> session = running->session;
    co_await stop_codex_session(*session);
  }
  runtime.slot.state = CodexSlot::NotStarted{};
}
}  // namespace

}  // namespace zu::providers
