#pragma once
// A step's host session on the step rig: a recording line sink, a session of a catalog type with its
// run id and work folder, and requests served through it on the rig's runtime.

#include <mutex>
#include <string>
#include <vector>

#include "runtime/executor/agent_loop.hpp"
#include "runtime/executor/host_session.hpp"
#include "runtime/executor/node_tools.hpp"
#include "runtime/step_attempt/line_sink.hpp"
#include "step_rig.hpp"

namespace zu::testing {

class RecordedLines final : public rt::LineSink {
 public:
  void write_line(std::string_view line) override {
    std::lock_guard lock(m_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

inline constexpr const char* kRunId = "0123456789abcdef-1";

// A paid call that waits until the test releases it, then answers; it sees no stop of the step.
class HeldCaller final : public rt::CapabilityCaller {
 public:
  rt::CallOutcome answer = rt::CapabilityCallResult{};
  rt::StopSignal release;
  std::atomic<bool> started{false};
  std::atomic<bool> settled{false};
  boost::asio::awaitable<rt::CallOutcome> call(core::JsonValue, std::shared_ptr<const rt::CallServices>,
                                               std::shared_ptr<const rt::StepCallContext>,
                                               std::shared_ptr<rt::StepCallTally>, std::shared_ptr<rt::RunFileTable>,
                                               std::string) override {
    started = true;
    rt::StopWait released = rt::wait_stopped(release);
    co_await std::move(released);
    settled = true;
    co_return answer;
  }
};

// The agent's turns answered from a script; every request kept whole, as canonical JSON.
class ScriptedTurns final : public rt::AgentTurnCaller {
 public:
  std::vector<rt::CallOutcome> script;  // the last one repeats
  std::vector<std::string> requests;
  boost::asio::awaitable<rt::CallOutcome> call_agent_turn(core::JsonValue request) override {
    requests.push_back(core::canonical_json(request));
    std::size_t n = requests.size() - 1;
    co_return script.at(std::min(n, script.size() - 1));
  }
  static rt::CallOutcome reply(std::string_view data, std::int64_t micros = 0, bool cached = false,
                               std::string key = std::string(64, 'c')) {
    rt::CapabilityCallResult r;
    r.key = std::move(key);
    r.data = json(data);
    r.cost_usd = core::Usd{micros};
    r.cached = cached;
    return r;
  }
};

class SessionRig : public StepRig {
 public:
  explicit SessionRig(rt::InstanceContext c = StepRig::context("image.resize", "s#1"),
                      rt::HostConnection connection = {}, std::shared_ptr<rt::CapabilityCaller> caller = nullptr)
      : context_(std::make_shared<const rt::InstanceContext>(std::move(c))), caller_(std::move(caller)) {
    std::filesystem::create_directories(work());
    reopen(std::move(connection));
  }

  // A new session of the same step on `connection`.
  void reopen(rt::HostConnection connection) {
    rt::HostSessionArgs args;
    args.services = services();
    args.context = context_;
    args.run_id = kRunId;
    args.work_folder = work();
    args.files = files;
    args.connection = std::move(connection);
    args.stop = stop().child();
    args.lines = lines;
    args.caller = caller_;
    session = rt::host_shared_state_new(std::move(args));
  }

  std::filesystem::path work() const { return root() / "work"; }

  rt::HostAnswer request(std::string method, std::optional<core::JsonValue> params) {
    return rt::testing::run_on(executor(), [s = session, m = std::move(method), p = std::move(params)]() mutable {
      return s->serve_request(std::move(m), std::move(p));
    });
  }
  rt::HostAnswer ask(std::string method, std::string_view params) {
    return request(std::move(method), std::optional<core::JsonValue>(json(params)));
  }

  std::shared_ptr<RecordedLines> lines = std::make_shared<RecordedLines>();
  std::shared_ptr<rt::RunFileTable> files = std::make_shared<rt::RunFileTable>();
  std::shared_ptr<rt::HostSession> session;

 private:
  std::shared_ptr<const rt::InstanceContext> context_;
  std::shared_ptr<rt::CapabilityCaller> caller_;
};

// "<code> <message>", or "ok <canonical result>".
inline std::string answer_text(const rt::HostAnswer& answer) {
  if (answer) return "ok " + core::canonical_json(*answer);
  std::string out = std::to_string(answer.error().code) + " " + answer.error().message;
  if (answer.error().data) out += " data " + core::canonical_json(*answer.error().data);
  return out;
}

}  // namespace zu::testing
