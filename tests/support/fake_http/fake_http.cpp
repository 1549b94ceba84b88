/*
 * Runs a Python script as a child process and talks to it in JSON lines: commands go out on its
 * stdin, events come back on its stdout. A reader thread parses the events into one queue, and the
 * waiting methods search that queue under the mutex and sleep on the condition variable until a
 * match arrives or time runs out. The destructor ends the child before it joins the reader.
 */
#include "fake_http/fake_http.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "core/text/ascii.hpp"
#include "core/text/base64.hpp"

namespace zu::testing {

namespace {

// A pipe may take only part of the text, so the loop goes on from the first unwritten byte; an
// interrupted write is tried again, any other error ends it with false.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::unique_ptr<FakeHttp>, std::string> FakeHttp::start(FakeHttpOptions options) {
  // A script that died must fail the test, not kill it on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<FakeHttp> fake(new FakeHttp());
  fake->options_ = options;
  std::string pattern = (std::filesystem::temp_directory_path() / "zu-fake-http-XXXXXX").string();
  // mkdtemp replaces the X's in pattern itself; workdir_ is set only after it succeeds, so the
  // destructor never removes a folder that was not made here.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("cannot make the fake's folder");
  fake->workdir_ = pattern;
  core::SpawnRequest request;
  request.argv = {"python3", ZU_SOURCE_DIR "/tests/support/fake_http/fake_http.py", "--workdir", fake->workdir_,
                  "--lifetime", std::to_string(options.lifetime_seconds)};
  if (options.tls) request.argv.push_back("--tls");
  if (options.ipv6) request.argv.push_back("--ipv6");
  if (options.host) {
    request.argv.push_back("--host");
    request.argv.push_back(*options.host);
  }
  if (options.proxy) request.argv.push_back("--proxy");
  if (options.tunnel_to) {
    request.argv.push_back("--tunnel-to");
    request.argv.push_back(*options.tunnel_to);
  }
  for (const std::string& name : options.dns_names) {
    request.argv.push_back("--dns-name");
    request.argv.push_back(name);
  }
  request.stdin_mode = core::StdioMode::Pipe;
  request.stdout_mode = core::StdioMode::Pipe;
  auto child = core::spawn_process(request);
  if (!child) return std::unexpected(child.error().message);
  fake->child_ = std::move(*child);
  // Started once child_ is in place, because read_loop reads its descriptor. The raw pointer stays
  // valid: the object stays where it is on the heap, and the destructor joins the thread.
  fake->reader_ = std::thread([f = fake.get()] { f->read_loop(); });
  // Comes back early, with nothing, if the script's output ends first, so a failed launch need not
  // cost the full 30 seconds.
  auto ready = fake->next("ready", std::chrono::seconds(30));
  if (!ready) return std::unexpected("the fake server did not start");
  fake->port_ = static_cast<unsigned>(ready->find("port")->as_u64());
  if (const auto* ca = ready->find("ca")) fake->ca_ = ca->as_text();
  if (const auto* other = ready->find("other_ca")) fake->other_ca_ = other->as_text();
  return fake;
}

FakeHttp::~FakeHttp() {
  child_.stdin_fd.reset();
  if (child_.pid > 0) {
    // The script exits on end of input; a stuck one is killed.
    for (int i = 0; i < 100; ++i) {
      {
        // At most 100 waits of 20 ms, about 2 seconds; the lock is released while waiting, so the
        // reader can set ended_.
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return ended_; })) break;
      }
    }
    ::kill(-child_.pid, SIGKILL);
    (void)core::wait_child(child_.pid);
  }
  // Must follow the kill: the reader leaves its loop only when the pipe ends or fails.
  if (reader_.joinable()) reader_.join();
  std::error_code ignored;
  if (!workdir_.empty()) std::filesystem::remove_all(workdir_, ignored);
}

void FakeHttp::read_loop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(child_.stdout_fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // A read can stop in the middle of a line: after one whole object, a newline and a lone "{",
    // the object is queued and the "{" stays in buffer for the next read.
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto value = core::parse_json(std::string_view(buffer).substr(start, nl - start));
      if (!value) continue;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(*value));
      changed_.notify_all();
    }
    buffer.erase(0, start);
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool FakeHttp::script(const core::JsonValue& command) {
  core::JsonValue line = command;
  int id = ++next_id_;
  line.as_object().insert_or_assign("id", id);
  if (!write_all(child_.stdin_fd.get(), core::compact_json(line) + "\n")) return false;
  // Locked only after the write, so the reader can queue events meanwhile; an acknowledgement that
  // is already in is found by the first check.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      const auto* kind = it->find("event");
      const auto* got = it->find("id");
      if (kind && kind->as_text() == "ok" && got && got->is_u64() && got->as_u64() == static_cast<std::uint64_t>(id)) {
        events_.erase(it);
        return true;
      }
    }
    return false;
  });
}

bool FakeHttp::route(std::string_view path, core::JsonObject spec) {
  spec.insert_or_assign("route", std::string(path));
  return script(core::JsonValue(std::move(spec)));
}

bool FakeHttp::release(std::string_view latch) {
  core::JsonObject command;
  command.insert_or_assign("release", std::string(latch));
  return script(core::JsonValue(std::move(command)));
}

std::vector<core::JsonValue> FakeHttp::parts(const core::JsonValue& request) {
  const auto* list = request.find("parts");
  if (list == nullptr || !list->is_list()) return {};
  return list->as_list();
}

std::string FakeHttp::base_url() const {
  std::string host = options_.host ? *options_.host : options_.ipv6 ? "[::1]" : "127.0.0.1";
  return std::string(options_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

std::optional<core::JsonValue> FakeHttp::next(std::string_view event, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<core::JsonValue> found;
  changed_.wait_for(lock, timeout, [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      const auto* kind = it->find("event");
      if (kind && kind->is_text() && kind->as_text() == event) {
        found = std::move(*it);
        events_.erase(it);
        return true;
      }
    }
    // Looked at only after the search, so events queued before the script ended are still handed
    // out; once none matches, the wait stops at once.
    return ended_;
  });
  return found;
}

std::vector<core::JsonValue> FakeHttp::seen(std::string_view event) {
  (void)script(core::JsonValue(core::JsonObject{}));
  // script takes this same mutex, which is not recursive, so it has to return first.
  std::lock_guard lock(mutex_);
  std::vector<core::JsonValue> out;
  for (const auto& e : events_) {
    const auto* kind = e.find("event");
    if (kind && kind->is_text() && kind->as_text() == event) out.push_back(e);
  }
  return out;
}

std::optional<std::string> FakeHttp::header(const core::JsonValue& request, std::string_view name) {
  const auto* headers = request.find("headers");
  if (headers == nullptr || !headers->is_list()) return std::nullopt;
  for (const auto& pair : headers->as_list())
    if (core::ascii_iequal(pair.as_list()[0].as_text(), name)) return pair.as_list()[1].as_text();
  return std::nullopt;
}

std::string FakeHttp::body(const core::JsonValue& request) {
  const auto* b64 = request.find("body_b64");
  // A missing body, one that does not decode and an empty one all give the same empty string.
  if (b64 == nullptr) return {};
  return core::decode_base64(b64->as_text()).value_or("");
}

}  // namespace zu::testing
