// The control owner on its real socket, spoken to by a raw client, over a live run's real admission and
// event log.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "control_fixture.hpp"
#include "runtime/control/control_owner.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Speaks to a running control owner as a client would, byte by byte over its Unix socket, and
// compares the answers with the run's stop signal and event log. The fixture starts an owner over
// a live run; a request built from that owner's own record is sent, the writing side is shut, and
// the reply is read until the owner closes. Connecting gives back an empty descriptor on failure,
// which the stop case relies on. The later cases call the owner directly to stop it or to save a
// receipt.
core::UniqueFd connect_to(const fs::path& path) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Everything the owner writes until it closes (waiting at most 5 s).
std::string read_to_close(int fd) {
  std::string out;
  char buffer[4096];
  // The deadline turns an owner that never closes into a short or empty answer instead of a test
  // that hangs.
  auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in steps of 100 ms lets the loop look at the deadline again; a failed poll is simply
    // tried again until then.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the owner closed and a negative value means an error; both end the reading with
    // what has come so far.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

class ControlOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the owner cannot start, the fatal assertion here makes gtest skip the test body, so no
    // test uses an empty owner_.
    auto started = start_control_owner(run_.folder, testing::kPlan, run_.invocation, run_.admission, run_.base);
    ASSERT_TRUE(started) << control_code_name(started.error());
    owner_ = std::move(*started);
  }
  // A request the owner would accept, filled from its own record; the refusal cases change single
  // fields of it.
  Request request(std::string operation = "inspect", std::string source = "cli") const {
    const Owner& o = owner_->owner();
    return Request{1, std::move(operation), o.folder_digest, o.plan, o.invocation_id, o.owner_nonce, o.token, std::move(source)};
  }
  fs::path socket_path() const { return owner_->directory() / owner_->owner().socket; }
  // The raw exchange: the bytes, the end of writing, then all the owner answered.
  std::string exchange(std::string_view bytes) const {
    core::UniqueFd fd = connect_to(socket_path());
    EXPECT_TRUE(fd);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // The owner may close before it has taken all the bytes, as with a request past the limit.
      // MSG_NOSIGNAL makes that an error return, where SIGPIPE would end the test program.
      ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);
    // Only the writing side was shut, so the owner sees the end of the request while the reply can
    // still come back.
    return read_to_close(fd.get());
  }
  Reply ask(const Request& r) const {
    std::string answer = exchange(write_request_record(r));
    EXPECT_TRUE(answer.ends_with("\n")) << answer;
    auto reply = read_reply_record(answer);
    EXPECT_TRUE(reply) << answer;
    // A failed read has already been reported above; the blank reply lets the test go on without
    // touching a missing value.
    return reply ? *reply : Reply{};
  }
  // The part of a reply that tells the run's state, without the identity fields. The order is
  // outcome, phase, request status, code, which is not the order in the record.
  static std::tuple<std::string, std::string, std::string, std::optional<std::string>> words(const Reply& r) {
    return {r.outcome, r.phase, r.request_status, r.code};
  }

  // Declared before owner_, so it is destroyed after it: the owner goes while the run's folder and
  // admission still exist.
  testing::LiveRun run_;
  std::unique_ptr<ControlOwner> owner_;
};

TEST_F(ControlOwnerTest, PublishesAPrivateSocketAndItsOwnerRecord) {
  const Owner& o = owner_->owner();
  EXPECT_EQ(o.version, 1);
  EXPECT_EQ(o.canonical_folder, fs::canonical(run_.folder).string());
  EXPECT_EQ(o.folder_digest, core::sha256_hex(o.canonical_folder));
  EXPECT_EQ(o.socket, "s-" + o.owner_nonce);
  // The nonce is visible in the socket's name and in replies, so the token must be a different
  // value.
  EXPECT_NE(o.token, o.owner_nonce);
  EXPECT_EQ(owner_->directory(), run_.control_dir());
  EXPECT_EQ(testing::mode_of(socket_path()), 0600u);
  EXPECT_EQ(check_private_socket(socket_path()), SocketCheck::Private);
  // A client that knows the folder can work out this file name from the digest and find the socket
  // and token there.
  EXPECT_EQ(read_owner_file(owner_file_name(owner_->directory(), o.folder_digest)), o);
}

TEST_F(ControlOwnerTest, InspectsAndCancelsThroughTheRunsAdmission) {
  Reply inspected = ask(request());
  EXPECT_EQ(words(inspected), std::tuple("inspected", "running", "not_accepted", std::nullopt));
  EXPECT_EQ(inspected.owner_nonce, owner_->owner().owner_nonce);
  EXPECT_FALSE(run_.stop.raised());

  EXPECT_EQ(words(ask(request("cancel", "sdk"))), std::tuple("accepted", "cancel_requested", "accepted", std::nullopt));
  EXPECT_TRUE(run_.stop.raised());
  // The repeated cancel differs only in its outcome; the phase and the accepted status are those
  // left by the first.
  EXPECT_EQ(words(ask(request("cancel"))), std::tuple("already_requested", "cancel_requested", "accepted", std::nullopt));
  std::string events = run_.events();
  EXPECT_NE(events.find(R"("event":"cancel_requested")"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("source":"sdk")"), std::string::npos) << events;
  EXPECT_EQ(events.find("cancel_requested"), events.rfind("cancel_requested"));  // recorded once

  // After the terminal commit: already terminal; refusals still say nothing of the run.
  ASSERT_TRUE(run_.admission->commit_terminal_event("run_cancelled", core::JsonObject{}));
  // The status remains accepted because the cancel was taken before the run ended.
  EXPECT_EQ(words(ask(request("cancel"))), std::tuple("already_terminal", "terminal", "accepted", std::nullopt));
  Request stolen = request("cancel");
  stolen.token = std::string(32, '0');
  // The run is really terminal with an accepted cancel, yet the refusal carries the fixed words
  // "running" and "not_accepted", so a caller without the token learns nothing.
  EXPECT_EQ(words(ask(stolen)), std::tuple("error", "running", "not_accepted", std::optional<std::string>("unauthorized")));
}

TEST_F(ControlOwnerTest, RefusesRequestsInTheFixedOrder) {
  // Each case starts from a fresh valid cancel, so only the changed fields can cause the code.
  auto with = [&](auto change) {
    Request r = request("cancel");
    change(r);
    return ask(r).code;
  };
  EXPECT_EQ(with([](Request& r) { r.version = 2; }), "unsupported_version");
  // With two faults the code shows which check comes first: the version before the token.
  EXPECT_EQ(with([](Request& r) { r.version = 2, r.token = "x"; }), "unsupported_version");
  EXPECT_EQ(with([](Request& r) { r.folder_digest = std::string(64, 'b'); }), "unauthorized");
  EXPECT_EQ(with([](Request& r) { r.plan = std::string(64, 'b'); }), "unauthorized");
  EXPECT_EQ(with([](Request& r) { r.owner_nonce = std::string(32, 'b'); }), "unauthorized");
  EXPECT_EQ(with([](Request& r) { r.invocation_id = "ffffffffffffffff"; }), "invocation_mismatch");
  // The token is checked before the invocation, so a mismatch is told only to a caller who holds
  // the right token.
  EXPECT_EQ(with([](Request& r) { r.invocation_id = "ffffffffffffffff", r.token = "x"; }), "unauthorized");
  EXPECT_EQ(with([](Request& r) { r.source = "signal"; }), "unsupported_version");
  EXPECT_EQ(with([](Request& r) { r.operation = "stop"; }), "unsupported_version");
  EXPECT_FALSE(run_.stop.raised());  // no refused request touched the run
  EXPECT_EQ(run_.events().find("cancel_requested"), std::string::npos);
}

TEST_F(ControlOwnerTest, DropsUnreadableRequestsWithoutAReply) {
  std::string valid = write_request_record(request());
  // The padding is white space that the reader would allow, so the one byte past the limit is what
  // drops the request.
  EXPECT_EQ(exchange(valid + std::string(kControlRecordLimit + 1 - valid.size(), ' ')), "");
  EXPECT_NE(exchange(valid + std::string(kControlRecordLimit - valid.size(), ' ')), "");  // at the limit: read
  EXPECT_EQ(exchange(valid + "x"), "");
  EXPECT_EQ(exchange(R"({"version":1.0})"), "");
  EXPECT_EQ(exchange(""), "");
  EXPECT_FALSE(run_.stop.raised());
}

TEST_F(ControlOwnerTest, SilentClientsAreCutOffAfterOneSecondAndDelayNoOneElse) {
  std::vector<core::UniqueFd> silent;
  // These clients neither send nor shut their writing side, so the owner cannot tell that no
  // request will come until its time is up.
  for (int i = 0; i < 9; ++i) {
    silent.push_back(connect_to(socket_path()));
    ASSERT_TRUE(silent.back());
  }
  auto began = Clock::now();
  EXPECT_EQ(words(ask(request("cancel"))),
            std::tuple("accepted", "cancel_requested", "accepted", std::nullopt));
  EXPECT_LT(Clock::now() - began, 500ms);                        // answered while the silent ones still wait
  for (auto& s : silent) EXPECT_EQ(read_to_close(s.get()), "");  // closed without a reply
  auto waited = Clock::now() - began;
  // The clock began after the nine had connected, so a little of their second was already gone;
  // 800 ms leaves room for that.
  EXPECT_GE(waited, 800ms);
  // Nine waits of a second one after another would take about nine seconds, so this bound shows
  // that they run side by side.
  EXPECT_LT(waited, 3s);
}

TEST_F(ControlOwnerTest, FinishingAndRecordErrorAnswers) {
  ASSERT_TRUE(run_.admission->finish_run());
  // Once the run is finishing a cancel comes too late: it is not accepted and the stop signal
  // stays down.
  EXPECT_EQ(words(ask(request("cancel"))), std::tuple("finishing", "finishing", "not_accepted", std::nullopt));
  EXPECT_FALSE(run_.stop.raised());
}

TEST(ControlOwnerRecordError, ACancelThatCannotBeRecordedStopsTheRunAndSaysSo) {
  // Fails every append, so that a cancel reaches the admission but cannot be put on record.
  struct BrokenLog final : AdmissionEventLog {
    core::Result<core::JsonValue> append_run_event(std::string_view, const core::JsonObject&) override {
      return core::fail(core::ErrorClass::Io, "disk full");
    }
  };
  testing::LiveRun run;
  StopSignal stop;
  // Only the folder, invocation and base come from the live run; the admission is a separate one
  // tied to the local stop signal and the broken log.
  auto admission = RunAdmission::create(stop, std::make_shared<BrokenLog>());
  auto owner = start_control_owner(run.folder, testing::kPlan, run.invocation, admission, run.base);
  ASSERT_TRUE(owner);
  const Owner& o = (*owner)->owner();
  Request cancel{1, "cancel", o.folder_digest, o.plan, o.invocation_id, o.owner_nonce, o.token, "cli"};
  // The second round shows that the error state lasts: a repeated cancel gets the same answer, not
  // "already_requested".
  for (int i = 0; i < 2; ++i) {
    core::UniqueFd fd = connect_to((*owner)->directory() / o.socket);
    std::string text = write_request_record(cancel);
    ASSERT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    ::shutdown(fd.get(), SHUT_WR);
    auto reply = read_reply_record(read_to_close(fd.get()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->outcome, "error");
    EXPECT_EQ(reply->code, "record_error");
    EXPECT_EQ(reply->phase, "record_error");
    EXPECT_EQ(reply->request_status, "unknown");
  }
  // Stopping does not depend on the record: the run is told to stop even though the log refused
  // the event.
  EXPECT_TRUE(stop.raised());
}

TEST_F(ControlOwnerTest, StopRemovesOnlyItsOwnSocketAndKeepsTheOwnerFile) {
  fs::path owner_file = owner_file_name(owner_->directory(), owner_->owner().folder_digest);
  stop_control_owner(*owner_);
  // symlink_status does not follow links, so even a dangling link left at the name would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  EXPECT_TRUE(fs::exists(owner_file));
  EXPECT_FALSE(connect_to(socket_path()));
  stop_control_owner(*owner_);  // a second stop does nothing

  // A link placed at a stopped owner's socket name is left.
  auto other = start_control_owner(run_.folder, testing::kPlan, run_.invocation, run_.admission, run_.base);
  ASSERT_TRUE(other);
  fs::path path = (*other)->directory() / (*other)->owner().socket;
  // The socket is swapped for a link to the run's folder, so stop must look at what now lies at
  // the name before it removes anything.
  fs::remove(path);
  fs::create_symlink(run_.folder, path);
  (*other)->stop();
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST_F(ControlOwnerTest, SavesAReceiptOnlyForItsOwnTerminalEvent) {
  ASSERT_TRUE(run_.admission->finish_run());
  auto terminal = run_.admission->commit_terminal_event("run_finished", core::JsonObject{{"ok", true}});
  ASSERT_TRUE(terminal);
  auto record = run_.admission->terminal_record();
  ASSERT_TRUE(record);
  core::JsonValue foreign = *record;
  foreign.as_object()["invocation_id"] = "ffffffffffffffff";
  // The event is terminal but belongs to another invocation, so no receipt is written for it.
  EXPECT_EQ(save_control_receipt(*owner_, foreign), std::unexpected(ControlCode::RecordError));
  core::JsonValue started = *record;
  started.as_object()["event"] = "run_started";
  // Here the invocation is right and the event is not a terminal one, which is refused in the same
  // way.
  EXPECT_EQ(save_control_receipt(*owner_, started), std::unexpected(ControlCode::RecordError));
  EXPECT_TRUE(testing::names_with(owner_->directory(), "r-").empty());

  ASSERT_TRUE(save_control_receipt(*owner_, *record));
  auto receipt = read_receipt_file(receipt_file_name(owner_->directory(), owner_->owner()));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->terminal_digest, core::digest_value(*record));
  // The run ended without a cancel, and the receipt says so through the same status word that
  // replies use.
  EXPECT_EQ(receipt->request_status, "not_accepted");
  EXPECT_EQ(receipt->owner_nonce, owner_->owner().owner_nonce);
}

}  // namespace
}  // namespace zu::runtime
