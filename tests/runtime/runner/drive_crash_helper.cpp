// A run of a chain of select steps in <root>, resumed when its folder already holds a plan, whose
// event log kills the process with SIGKILL right after its <k>-th line (with "mid", halfway through
// it); 0 never kills. Prints the outcome's first line: "ok", "not ok", "cancelled" or "error: ...".

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "runtime/async/runtime.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/runner/drive/run_driver.hpp"
#include "select_chain.hpp"

namespace rt = zu::runtime;
namespace fs = std::filesystem;

namespace {

// Counts calls of write_all as lines, so the kill falls on the wanted line as long as the log
// passes one whole line in each call. The sink owns the descriptor and closes it when destroyed,
// which a killed process never reaches.
class KillingSink final : public rt::EventSink {
 public:
  KillingSink(int fd, long kill_after, bool mid) : fd_(fd), kill_after_(kill_after), mid_(mid) {}
  ~KillingSink() override { ::close(fd_); }

  std::error_code write_all(std::string_view bytes) override {
    ++lines_;
    // The count starts at 1 for the first line, so a kill_after of 3 lets two lines through and
    // strikes at the third; 0 never matches.
    if (kill_after_ > 0 && lines_ == kill_after_) {
      // A line of 101 bytes leaves its first 50, so the log ends without the line's end, as after
      // a crash during a write.
      if (mid_) bytes = bytes.substr(0, bytes.size() / 2);
      // The bytes go to the kernel before the signal, so they outlast the process. SIGKILL can't
      // be caught and runs no destructors, so nothing gets tidied up.
      put(bytes);
      ::raise(SIGKILL);
    }
    return put(bytes);
  }
  // Nothing is buffered here: put hands its bytes straight to write.
  std::error_code flush() override { return {}; }
  std::error_code set_length(std::uint64_t length) override {
    // The file is open for appending, so the next write lands at the new end.
    return ::ftruncate(fd_, static_cast<off_t>(length)) == 0 ? std::error_code() : std::error_code(errno, std::system_category());
  }

 private:
  std::error_code put(std::string_view bytes) {
    // write may take fewer bytes than asked; the loop drops what was taken and goes on until none
    // are left.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        // A signal that interrupts the call before any byte is written is no failure, so the same
        // bytes are tried again.
        if (errno == EINTR) continue;
        return {errno, std::system_category()};
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  int fd_;
  long kill_after_;
  bool mid_;
  // Counts this process's lines alone: what an earlier invocation left in the log does not bring
  // the kill nearer.
  long lines_ = 0;
};

// The select chain, prepared for the engine's own body.
class SelectSteps final : public rt::RunSteps {
 public:
  std::expected<std::shared_ptr<const rt::InstanceContext>, std::string> prepare(
      const zu::core::Instance& instance) override {
    return zu::testing::prepare_select(instance);
  }
};

// The process's own signals and standard error; a log that kills the process, quiet output and no
// local control, which a killed run would leave behind.
class KillingEnvironment final : public rt::RunEnvironment {
 public:
  KillingEnvironment(long kill_after, bool mid) : kill_after_(kill_after), mid_(mid) {}
  std::expected<std::shared_ptr<rt::EventLog>, std::error_code> open_log(const fs::path& path,
                                                                         std::string_view invocation,
                                                                         std::string_view plan) override {
    // O_APPEND keeps the records of the killed invocation and adds after them. O_NOFOLLOW refuses
    // a symbolic link as the log, and O_CLOEXEC keeps the descriptor out of programs that are
    // started.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    struct stat st {};
    ::fstat(fd, &st);
    // The log is told the file's present length: 0 for a new run, and the bytes already there for
    // a resumed one.
    return std::make_shared<rt::EventLog>(std::make_unique<KillingSink>(fd, kill_after_, mid_),
                                          static_cast<std::uint64_t>(st.st_size), std::string(invocation),
                                          std::string(plan));
  }
  // The run's own lines go to memory, so standard output carries nothing but the outcome that the
  // calling test compares.
  std::ostream& out() override { return quiet_; }
  std::unique_ptr<rt::RunControlOwner> start_control(const fs::path&, std::string_view, std::string_view,
                                                     std::shared_ptr<rt::RunAdmission>) override {
    return nullptr;
  }

 private:
  long kill_after_;
  bool mid_;
  std::ostringstream quiet_;
};

}  // namespace

// Exits with 64 for too few arguments, 70 when the runtime doesn't start, 1 for a refusal or an
// error, and 0 once there is an outcome, even "not ok" or "cancelled". Callers must therefore read
// the printed word as well as the status.
int main(int argc, char** argv) {
  if (argc < 3) return 64;
  fs::path root = argv[1];
  long kill_after = std::strtol(argv[2], nullptr, 10);
  bool mid = argc > 3 && std::string(argv[3]) == "mid";

  auto runtime = rt::Runtime::start("zu-crash-w", 2);
  if (!runtime) return 70;
  auto store = std::make_shared<rt::Store>(root / "cache");
  auto engine = std::make_shared<rt::CallEngine>();
  engine->store = store;
  // Each step after the first names the one before it, so the four run in a fixed order.
  std::vector<zu::testing::StepDef> steps = {{"a", "first", ""}, {"b", "", "a"}, {"c", "", "b"}, {"d", "", "c"}};

  rt::RunDriverServices services;
  services.runtime = (*runtime)->executor();
  services.calls = engine;
  services.steps = std::make_shared<SelectSteps>();
  services.environment = std::make_shared<KillingEnvironment>(kill_after, mid);

  rt::RunRequest request;
  request.folder = root / "runs" / "r1";
  request.display = "runs/r1";
  // The same command line both starts and resumes: a process killed before the plan was written
  // leaves no plan.json, and the next one starts afresh.
  request.resume = fs::exists(request.folder / "plan.json");
  request.store_root = root / "cache";

  rt::RunWorkflow workflow;
  workflow.id = "wf";
  // Holds the steps by reference, so they must live until the run is over.
  workflow.expand = [&](const zu::core::KnownResults& results) {
    return zu::testing::expand_select_chain(steps, "", results);
  };
  workflow.write_plan = [](const std::string& digest, const rt::PlanSink& sink) {
    zu::core::JsonObject plan;
    plan.insert_or_assign("kind", "zu-graph-v1");
    plan.insert_or_assign("plan", digest);
    std::string text = zu::core::pretty_json(zu::core::JsonValue(std::move(plan)));
    sink(text);
  };
  zu::core::KnownResults none;
  auto plan = workflow.expand(none);
  auto checked = rt::check_run_preconditions(*plan, false, {}, {}, *services.environment);
  int status = 1;
  if (!checked) {
    std::cout << "refused\n";
  } else {
    // The plan digest is a constant, so a resumed invocation presents the same plan as the killed
    // one.
    auto result = rt::drive_run(services, *checked, std::string(64, 'd'), workflow, request);
    if (auto* outcome = std::get_if<rt::RunOutcome>(&result)) {
      // Interruption is asked about first, so a cancelled run is not reported as "not ok".
      std::cout << (outcome->interrupted ? "cancelled" : outcome->ok ? "ok" : "not ok") << "\n";
      status = 0;
    } else if (auto* error = std::get_if<zu::core::ErrorRecord>(&result)) {
      std::cout << "error: " << error->message << "\n";
    }
  }
  (*runtime)->shutdown();
  return status;
}
