#pragma once
// A step's host session on the step rig: a recording line sink, a session of a catalog type with its
// run id and work folder, and requests served through it on the rig's runtime.

#include <mutex>
#include <string>
#include <vector>

#include "runtime/executor/line_sink.hpp"
#include "runtime/executor/serving/host_session.hpp"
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

class SessionRig : public StepRig {
 public:
  explicit SessionRig(rt::InstanceContext c = StepRig::context("image.resize", "s#1"),
                      rt::HostConnection connection = {}) {
    std::filesystem::create_directories(work());
    rt::HostSessionArgs args;
    args.services = services();
    args.context = std::make_shared<const rt::InstanceContext>(std::move(c));
    args.run_id = kRunId;
    args.work_folder = work();
    args.files = files;
    args.connection = std::move(connection);
    args.stop = stop().child();
    args.project_root = root() / "project";
    args.lines = lines;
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
};

// "<code> <message>", or "ok <canonical result>".
inline std::string answer_text(const rt::HostAnswer& answer) {
  if (answer) return "ok " + core::canonical_json(*answer);
  std::string out = std::to_string(answer.error().code) + " " + answer.error().message;
  if (answer.error().data) out += " data " + core::canonical_json(*answer.error().data);
  return out;
}

}  // namespace zu::testing
