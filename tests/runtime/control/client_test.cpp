// The control client and its exchange: against a real owner in this process, against Python owners that
// misbehave, and against the files an owner left when its process was killed.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "control_fixture.hpp"
#include "core/util/spawn.hpp"
#include "runtime/control/control_client.hpp"
#include "runtime/control/control_exchange.hpp"
#include "runtime/control/control_owner.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process read up to its "ready" line, killed and reaped at the end.
class Child {
 public:
  // The constructor returns only after the child has written its first line, so whatever the child
  // sets up before printing "ready" exists by then. Failures are recorded with EXPECT and do not
  // stop the test.
  explicit Child(std::vector<std::string> argv) {
    core::SpawnRequest request;
    request.argv = std::move(argv);
    request.stdin_mode = core::StdioMode::Pipe;
    request.stdout_mode = core::StdioMode::Pipe;
    auto child = core::spawn_child(request);
    EXPECT_TRUE(child);
    if (!child) return;
    child_ = std::move(*child);
    std::string line;
    // Read byte by byte so that nothing past the newline is consumed. End of file ends the loop
    // too, so a child that exits early gives a short line and a failed comparison, not a hang.
    char c;
    while (::read(child_.stdout_fd.get(), &c, 1) == 1 && c != '\n') line += c;
    EXPECT_EQ(line, "ready");
  }
  ~Child() { kill(); }
  void kill() {
    // Makes a second call harmless: a test may kill the child early and the destructor calls this
    // again. It also keeps zero and negative values away from ::kill, where they would address
    // whole groups of processes.
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGKILL);
    // The wait blocks until the child is gone, so its listening socket no longer accepts when this
    // function returns. The socket file stays on disk.
    int status;
    ::waitpid(child_.pid, &status, 0);
    child_.pid = -1;
  }

 private:
  core::ChildProcess child_;
};

// A run folder whose owner record names a socket that a test serves by other means.
struct ForeignOwner {
  // Declared first because the constructor body takes the base, folder and invocation from it. The
  // run has a real event log but no control owner of its own.
  testing::LiveRun run;
  Owner owner;
  fs::path directory;
  // Folder, digest, plan and invocation match the run, so the client takes the record as the one
  // for this folder. Nonce and token are made up. Nothing listens on the socket until python() is
  // called.
  ForeignOwner() {
    auto d = open_control_directory(true, run.base);
    EXPECT_TRUE(d);
    directory = *d;
    owner.canonical_folder = fs::canonical(run.folder).string();
    // The digest is taken over the canonical path and also names the record file, so the two must
    // be derived from the same string.
    owner.folder_digest = core::sha256_hex(owner.canonical_folder);
    owner.plan = testing::kPlan;
    owner.invocation_id = run.invocation;
    owner.owner_nonce = std::string(32, 'c');
    // The socket name must be built from the nonce: RefusalsOfTheTargetOrTheOwnerRecord shows that
    // a record with another socket name is refused as unauthorized.
    owner.socket = "s-" + owner.owner_nonce;
    owner.token = std::string(32, 'd');
    EXPECT_TRUE(write_owner_file(owner_file_name(directory, owner.folder_digest), owner));
  }
  fs::path socket() const { return directory / owner.socket; }
  // The script is killed when the returned Child is destroyed, so the caller has to hold it for as
  // long as the socket is to be served.
  std::unique_ptr<Child> python(std::string mode) const {
    return std::make_unique<Child>(std::vector<std::string>{
        "python3", std::string(ZU_SOURCE_DIR) + "/tests/runtime/control/fake_owner.py", socket().string(), mode});
  }
};

TEST(ControlExchange, MisbehavingOwnersGiveTheirCodes) {
  struct Case {
    const char* mode;
    const char* operation;
    ControlCode code;
  };
  const Case cases[] = {
      {"close", "inspect", ControlCode::UnsupportedVersion},
      {"nonce", "cancel", ControlCode::Unauthorized},
      {"inconsistent", "cancel", ControlCode::UnsupportedVersion},
      {"nocode", "inspect", ControlCode::UnsupportedVersion},
      {"long", "inspect", ControlCode::UnsupportedVersion},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so no socket file is left over from the mode before. It is
    // declared before the script's handle, so the script is killed before the folder is removed.
    ForeignOwner f;
    auto owner = f.python(c.mode);
    auto got = exchange_control_request(f.owner, c.operation, "cli", 1s, f.run.base);
    ASSERT_FALSE(got) << c.mode;
    // In these tests the second value is true where the owner was reached, and the third is true
    // where nobody listens at the socket. Here the script was reached each time, so the failure
    // lies in its answer.
    EXPECT_EQ(got.error(), (ExchangeFailure{c.code, true, false})) << c.mode;
  }
}

// The same kind of owner seen through the whole client. A failed cancel becomes an error code,
// while a failed inspect is still a valid answer that reports the availability and exits with 0.
TEST(ControlClientMisbehaving, ResultsOfOwnersThatMisbehave) {
  struct Case {
    const char* mode;
    const char* operation;
    const char* code;          // for a cancel
    const char* availability;  // for an inspect
    const char* request_status;
    int exit_class;
  };
  // A cancel that got no proper answer may still have taken effect, so its request status is
  // "unknown". An inspect asks for no change, so its status is "not_accepted". Exit class 2 marks
  // an owner that answered wrongly or not in the protocol, 1 an outcome that could not be learnt.
  const Case cases[] = {
      {"close", "cancel", "unsupported_version", nullptr, "unknown", 2},
      {"close", "inspect", nullptr, "unsupported", "not_accepted", 0},
      {"nonce", "cancel", "unauthorized", nullptr, "unknown", 2},
      {"silent", "cancel", "acknowledgment_unknown", nullptr, "unknown", 1},
      {"silent", "inspect", nullptr, "unavailable", "not_accepted", 0},
  };
  for (const Case& c : cases) {
    ForeignOwner f;
    auto owner = f.python(c.mode);
    ControlCommand command;
    command.folder = f.run.folder;
    command.operation = c.operation;
    command.base = f.run.base;
    ControlResult r = control_command(command);
    std::string label = std::string(c.mode) + " " + c.operation;
    if (c.code) {
      EXPECT_EQ(r.code, c.code) << label;
    }
    if (c.availability) {
      // The code has to be absent, not just different: an owner that cannot be used is no error
      // for an inspect.
      EXPECT_EQ(r.code, std::nullopt) << label;
      EXPECT_EQ(r.availability, c.availability) << label;
      EXPECT_EQ(r.can_cancel, false) << label;
    }
    EXPECT_EQ(r.request_status, c.request_status) << label;
    EXPECT_EQ(control_result_exit_class(r), c.exit_class) << label;
  }
}

TEST(ControlExchange, ASilentOwnerIsGivenUpAfterOneSecond) {
  ForeignOwner f;
  auto owner = f.python("silent");
  for (const char* operation : {"cancel", "inspect"}) {
    auto began = Clock::now();
    // Thirty seconds are allowed on purpose, so that only the exchange's own cap can end it within
    // the bounds checked below.
    auto got = exchange_control_request(f.owner, operation, "cli", 30s, f.run.base);
    auto took = Clock::now() - began;
    ASSERT_FALSE(got);
    // The same silence has two meanings. A cancel was sent and may have been acted on, so its fate
    // is unknown; an inspect has nothing pending, so the owner is simply unavailable.
    ControlCode expected = std::string_view(operation) == "cancel" ? ControlCode::AcknowledgmentUnknown : ControlCode::Unavailable;
    EXPECT_EQ(got.error(), (ExchangeFailure{expected, true, false})) << operation;
    // The lower bound shows that the client really waited for an answer and did not fail at once;
    // 100ms are left for timer slack.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms);  // one second at most, not the thirty allowed
  }
  // No time at all: the exchange ends at its first wait, before it connects.
  auto none = exchange_control_request(f.owner, "cancel", "cli", 0s, f.run.base);
  ASSERT_FALSE(none);
  // Even a cancel is plainly unavailable here, not "acknowledgment unknown", because no request
  // can have reached the owner.
  EXPECT_EQ(none.error(), (ExchangeFailure{ControlCode::Unavailable, false, false}));
}

// The steps build on each other and on one socket file: first no file, then a served socket open
// to the group, then the same file without a listener, and last that file made private again.
TEST(ControlExchange, SocketsThatAreGoneOrNotPrivate) {
  ForeignOwner f;
  EXPECT_EQ(exchange_control_request(f.owner, "inspect", "cli", 1s, f.run.base).error(),
            (ExchangeFailure{ControlCode::Unavailable, false, true}));
  {
    // The inner scope ends this script at its closing brace, which leaves the socket file behind
    // for the steps that follow.
    auto owner = f.python("close");
    ::chmod(f.socket().c_str(), 0660);
    EXPECT_EQ(exchange_control_request(f.owner, "inspect", "cli", 1s, f.run.base).error(),
              (ExchangeFailure{ControlCode::Unauthorized, false, false}));
  }
  // The listener died with its socket file left: refused, so nobody is there.
  EXPECT_EQ(exchange_control_request(f.owner, "inspect", "cli", 1s, f.run.base).error(),
            (ExchangeFailure{ControlCode::Unauthorized, false, false}));  // still 0660
  ::chmod(f.socket().c_str(), 0600);
  // With the mode private again the client gets as far as connecting, and a refused connection
  // gives the same result as a missing file.
  EXPECT_EQ(exchange_control_request(f.owner, "inspect", "cli", 1s, f.run.base).error(),
            (ExchangeFailure{ControlCode::Unavailable, false, true}));
  Owner huge = f.owner;
  // The token alone fills the whole limit, so a request that carries it cannot fit. No listener is
  // left, so RecordError instead of Unavailable shows that the size is checked before the
  // connection is tried.
  huge.token = std::string(kControlRecordLimit, 'a');
  EXPECT_EQ(exchange_control_request(huge, "inspect", "cli", 1s, f.run.base).error(),
            (ExchangeFailure{ControlCode::RecordError, false, false}));
}

TEST(ControlExchange, ReplyChecks) {
  // The reply below repeats this record's version, "f", "p", "i" and "n", so it passes the
  // identity check until a case changes one of them.
  Owner o{1, "f", "/r", "p", "i", "n", "s-n", "t"};
  Reply ok{1, "f", "p", "i", "n", "accepted", "accepted", "cancel_requested", std::nullopt};
  // Each case changes a fresh copy of the valid reply, so changes do not add up. An empty result
  // means that the reply was accepted.
  auto with = [&](auto change, std::string_view operation = "cancel") {
    Reply r = ok;
    change(r);
    auto checked = check_reply(r, o, operation);
    return checked ? std::optional<ControlCode>() : checked.error();
  };
  EXPECT_EQ(with([](Reply&) {}), std::nullopt);
  // A field that differs from the owner record means that someone else answered, hence
  // Unauthorized. Values outside the known words, or that contradict each other, give
  // UnsupportedVersion further down.
  EXPECT_EQ(with([](Reply& r) { r.version = 2; }), ControlCode::Unauthorized);
  EXPECT_EQ(with([](Reply& r) { r.plan = "q"; }), ControlCode::Unauthorized);
  EXPECT_EQ(with([](Reply& r) { r.outcome = "done"; }), ControlCode::UnsupportedVersion);
  EXPECT_EQ(with([](Reply& r) { r.request_status = "maybe"; }), ControlCode::UnsupportedVersion);
  EXPECT_EQ(with([](Reply& r) { r.phase = "idle"; }), ControlCode::UnsupportedVersion);
  // The code is a valid word, but a code may only come with the outcome "error".
  EXPECT_EQ(with([](Reply& r) { r.code = "unauthorized"; }), ControlCode::UnsupportedVersion);
  // The client itself reports "owner_lost", but an owner may not send it. "invocation_mismatch" in
  // the next case is a code that an owner may send.
  EXPECT_EQ(with([](Reply& r) { r.outcome = "error", r.code = "owner_lost"; }), ControlCode::UnsupportedVersion);
  EXPECT_EQ(with([](Reply& r) { r.outcome = "error", r.code = "invocation_mismatch"; }), std::nullopt);
  // Both words are known, but they contradict each other: a cancel that was already requested has
  // been accepted.
  EXPECT_EQ(with([](Reply& r) { r.outcome = "already_requested", r.request_status = "not_accepted"; }),
            ControlCode::UnsupportedVersion);
  // The outcome must also suit the operation: "inspected" does not answer a cancel, and
  // "cancel_requested" with "accepted" does not answer an inspect.
  EXPECT_EQ(with([](Reply& r) { r.outcome = "inspected"; }), ControlCode::UnsupportedVersion);
  EXPECT_EQ(with([](Reply&) {}, "inspect"), ControlCode::UnsupportedVersion);
  EXPECT_EQ(with([](Reply& r) { r.outcome = "inspected", r.request_status = "not_accepted"; }, "inspect"), std::nullopt);
}

// The client against a real owner of a live run.
class ControlClient : public ::testing::Test {
 protected:
  // Called by the tests and not by SetUp, because InspectsALiveRun first looks at the run while it
  // has no owner.
  void start() {
    auto started = start_control_owner(run_.folder, testing::kPlan, run_.invocation, run_.admission, run_.base);
    ASSERT_TRUE(started);
    owner_ = std::move(*started);
  }
  ControlResult cancel(bool wait = false, std::chrono::nanoseconds timeout = 5s, std::optional<std::string> invocation = {}) {
    return control_cancel(run_.folder, std::move(invocation), wait, timeout, "cli", Clock::now(), run_.base);
  }
  ControlResult inspect() { return control_inspect(run_.folder, run_.base); }
  // Ends the run as the driver does: terminal event, receipt, stop.
  void end_run(bool receipt) {
    // Admission is closed before the terminal event is committed, the same order as in the helper
    // program. The receipt needs terminal_record(), which is dereferenced, so the commit has to
    // come first.
    run_.admission->close_admission();
    ASSERT_TRUE(run_.admission->commit_terminal_event("run_cancelled", core::JsonObject{}));
    if (receipt) {
      ASSERT_TRUE(save_control_receipt(*owner_, *run_.admission->terminal_record()));
    }
    // The owner is stopped but kept, so a test can still use its directory and record and save a
    // receipt later.
    owner_->stop();
  }
  static core::JsonValue doc(const ControlResult& r) { return serialize_control_result(r); }

  // Declared before the owner, so the owner is destroyed first, while the log, the admission and
  // the folder still exist.
  testing::LiveRun run_;
  std::unique_ptr<ControlOwner> owner_;
};

TEST_F(ControlClient, InspectsALiveRun) {
  ControlResult none = inspect();
  // With no owner the state comes from the event log, which holds run_started and no terminal
  // event: "unfinished". Comparing the whole text also fixes the order of the keys and the absence
  // of a code and a message.
  EXPECT_EQ(core::compact_json(doc(none)),
            R"({"kind":"zu-run-control-v1","operation":"inspect","invocation_id":")" + run_.invocation +
                R"(","outcome":"inspected","request_status":"not_accepted","recorded_state":"unfinished","cleanup":"unknown","external_completion":"not_verified","availability":"unavailable","can_cancel":false})");
  EXPECT_EQ(control_result_exit_class(none), 0);
  start();
  ControlResult live = inspect();
  EXPECT_EQ(live.availability, "available");
  EXPECT_EQ(live.can_cancel, true);
  EXPECT_EQ(live.cleanup, "pending");
  EXPECT_EQ(control_result_exit_class(live), 0);
}

TEST_F(ControlClient, CancelsALiveRunOnce) {
  start();
  ControlResult first = cancel();
  EXPECT_EQ(first.outcome, "accepted");
  EXPECT_EQ(first.request_status, "accepted");
  EXPECT_EQ(first.cleanup, "pending");
  EXPECT_EQ(first.availability, std::nullopt);
  EXPECT_EQ(control_result_exit_class(first), 0);
  // The admission was created with this stop signal, so seeing it raised proves that the cancel
  // reached the run and was not merely acknowledged.
  EXPECT_TRUE(run_.stop.raised());
  ControlResult second = cancel();
  EXPECT_EQ(second.outcome, "already_requested");
  EXPECT_EQ(control_result_exit_class(second), 0);
  ControlResult after = inspect();
  EXPECT_EQ(after.can_cancel, true);  // cancel_requested still counts
  EXPECT_EQ(after.request_status, "accepted");
}

// How many sockets this process holds now.
int open_sockets() {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code gone;
    n += fs::read_symlink(entry.path(), gone).string().starts_with("socket:");
  }
  return n;
}

TEST_F(ControlClient, AWaitingCancelEndsWhenTheReceiptIsVerified) {
  start();
  // Taken after start(), so the listening socket is included. The count returns to this value once
  // the client's and the owner's ends of the exchange are both closed.
  const int idle = open_sockets();
  std::thread driver([&] {
    // Accepted, and both ends of the cancel's exchange closed: the client is in its wait by then.
    for (auto end = Clock::now() + 20s; Clock::now() < end;) {
      // The stop must be part of the test: before the cancel connects, the number of sockets
      // equals the idle number too, and the run would be ended before anyone had asked.
      if (run_.stop.raised() && open_sockets() == idle) break;
      std::this_thread::sleep_for(1ms);
    }
    end_run(true);
  });
  ControlResult waited = cancel(true);
  driver.join();
  EXPECT_EQ(waited.outcome, "completed");
  EXPECT_EQ(waited.cleanup, "complete");
  EXPECT_EQ(waited.recorded_state, "cancelled");
  EXPECT_EQ(waited.request_status, "accepted");
  EXPECT_EQ(control_result_exit_class(waited), 0);
}

TEST_F(ControlClient, AWaitThatOutlivesItsDeadline) {
  start();
  auto began = Clock::now();
  // Nothing ends this run, so only the deadline can end the wait. The cancel itself was accepted,
  // which the result still says although its exit class is 1.
  ControlResult waited = cancel(true, 1s);
  EXPECT_LT(Clock::now() - began, 3s);
  EXPECT_EQ(waited.code, "wait_timeout");
  EXPECT_EQ(waited.message, "the wait deadline expired; any accepted cancellation remains in effect");
  EXPECT_EQ(waited.request_status, "accepted");
  EXPECT_EQ(control_result_exit_class(waited), 1);
}

TEST_F(ControlClient, AFinishedRunWhoseOwnerIsGone) {
  start();
  end_run(false);
  // The owner has stopped, so the answer comes from the terminal event in the log. Without a wait
  // that is enough, and no receipt is needed.
  EXPECT_EQ(cancel().outcome, "already_terminal");
  EXPECT_EQ(control_result_exit_class(cancel()), 0);
  // A waiting cancel asks for more: the log says that the run ended, but no receipt confirms it.
  ControlResult unverified = cancel(true, 2s);
  EXPECT_EQ(unverified.code, "completion_unverified");
  EXPECT_EQ(control_result_exit_class(unverified), 1);
  ASSERT_TRUE(save_control_receipt(*owner_, *run_.admission->terminal_record()));
  ControlResult completed = cancel(true, 2s);
  EXPECT_EQ(completed.outcome, "completed");
  EXPECT_EQ(completed.cleanup, "complete");
  // Another receipt digest: no longer verified.
  auto path = receipt_file_name(owner_->directory(), owner_->owner());
  auto receipt = *read_receipt_file(path);
  receipt.terminal_digest = std::string(64, '0');
  ASSERT_TRUE(write_receipt_file(path, receipt));
  EXPECT_EQ(cancel(true, 2s).code, "completion_unverified");
}

TEST_F(ControlClient, RefusalsOfTheTargetOrTheOwnerRecord) {
  start();
  ControlResult mismatch = cancel(false, 5s, std::string("ffffffffffffffff"));
  EXPECT_EQ(mismatch.code, "invocation_mismatch");
  EXPECT_EQ(control_result_exit_class(mismatch), 2);
  // A refused cancel must leave the run untouched, so the stop is checked besides the code.
  EXPECT_FALSE(run_.stop.raised());

  fs::path owner_file = owner_file_name(owner_->directory(), owner_->owner().folder_digest);
  Owner bent = owner_->owner();
  bent.socket = "s-" + std::string(32, '0');
  ASSERT_TRUE(write_owner_file(owner_file, bent));
  ControlResult unauthorized = cancel();
  EXPECT_EQ(unauthorized.code, "unauthorized");
  EXPECT_EQ(control_result_exit_class(unauthorized), 2);
  EXPECT_FALSE(run_.stop.raised());
  // Starts again from the real record, so the changed invocation is the only difference.
  bent = owner_->owner();
  bent.invocation_id = "0000000000000000";
  ASSERT_TRUE(write_owner_file(owner_file, bent));
  EXPECT_EQ(cancel().code, "invocation_mismatch");
  EXPECT_EQ(inspect().availability, "unavailable");
  // The wrong invocation from above is still in the record, yet the answer changes from
  // "unavailable" to "unsupported": the version is judged first.
  bent.version = 2;
  ASSERT_TRUE(write_owner_file(owner_file, bent));
  EXPECT_EQ(inspect().availability, "unsupported");

  // Unlike an unreachable owner, a folder that cannot be read is an error even for an inspect,
  // with exit class 2.
  ControlResult folder = control_inspect(run_.folder / "missing", run_.base);
  EXPECT_EQ(folder.code, "invalid_target");
  EXPECT_EQ(folder.message, "the selected run folder cannot be read");
  EXPECT_EQ(control_result_exit_class(folder), 2);
}

TEST(ControlClientKilled, AnOwnerKilledWithItsFilesLeft) {
  struct Case {
    const char* recorded;
    const char* code;
  };
  // The code depends on what the log held at the kill. No cancel recorded gives "unavailable", a
  // recorded cancel "owner_lost", and a terminal event without a receipt "completion_unverified".
  for (const Case c : {Case{"none", "unavailable"}, Case{"cancel", "owner_lost"}, Case{"terminal", "completion_unverified"}}) {
    core::testing::TempTree tree;
    fs::create_directories(tree / "base");
    tree.write("run/plan.json", testing::plan_text());
    Child helper({ZU_CONTROL_OWNER_HELPER, (tree / "base").string(), (tree / "run").string(), c.recorded});
    // SIGKILL lets no cleanup run, so the record and the socket file stay. The helper prints
    // "ready" only after recording its event, so the kill cannot come too early.
    helper.kill();
    auto directory = open_control_directory(false, tree / "base");
    ASSERT_TRUE(directory);
    EXPECT_EQ(testing::names_with(*directory, "s-").size(), 1u);  // left behind
    ControlResult r = control_cancel(tree / "run", std::nullopt, true, 3s, "cli", Clock::now(), tree / "base");
    EXPECT_EQ(r.code, c.code) << c.recorded;
    EXPECT_EQ(control_result_exit_class(r), 1) << c.recorded;
  }
}

TEST(ControlResultDocument, ExitClassesAndMessages) {
  // Class 1 is for an owner that is gone or an outcome that could not be confirmed, class 2 for a
  // refusal or unusable input.
  const std::pair<const char*, int> errors[] = {{"owner_lost", 1},   {"unavailable", 1},       {"wait_timeout", 1},
                                                {"completion_unverified", 1}, {"acknowledgment_unknown", 1},
                                                {"unauthorized", 2}, {"invalid_target", 2},   {"record_error", 2}};
  for (const auto& [code, klass] : errors)
    EXPECT_EQ(control_result_exit_class(write_control_result_doc("cancel", code, control_message(code))), klass) << code;
  ControlResult cancel = new_control_result("cancel");
  EXPECT_EQ(control_result_exit_class(cancel), 2);  // "inspected" is no answer to a cancel
  for (const char* outcome : {"accepted", "finishing", "completed", "already_terminal", "already_requested"}) {
    cancel.outcome = outcome;
    EXPECT_EQ(control_result_exit_class(cancel), 0) << outcome;
  }
  // A code without a text of its own falls back to this general message.
  EXPECT_EQ(control_message("anything"), "the selected invocation has no verified available control owner");
  // An unset invocation is written as null, while availability and can_cancel are left out when
  // unset.
  core::JsonValue d = serialize_control_result(write_control_result_doc("cancel", "owner_lost", "m"));
  EXPECT_EQ(core::compact_json(d),
            R"({"kind":"zu-run-control-v1","operation":"cancel","invocation_id":null,"outcome":"error","request_status":"not_accepted","recorded_state":"unknown","cleanup":"unknown","external_completion":"not_verified","code":"owner_lost","message":"m"})");
}

}  // namespace
}  // namespace zu::runtime
