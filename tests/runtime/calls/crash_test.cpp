// Runs killed with SIGKILL while the adapter holds `call`, `submit` or `collect`, resumed over the
// store and event log they left, and killed again: a hold left open is charged in full, an exchange
// that never answered is made again, a submission nobody can account for is never sent twice, and a
// collection is resumed without a new charge.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "call_rig.hpp"
#include "core/util/spawn.hpp"
#include "runtime/store/records/job_record.hpp"

namespace zu::runtime {
namespace {

namespace zt = zu::testing;
using core::JsonValue;
using core::Usd;
using zt::CallRig;
using zt::events_named;
using zt::json;
using zt::read_event_lines;
using zt::usd;

const char* const kCrashRequest = R"({"prompt": "held"})";

// Starts the helper over `folder` and kills its process group once it holds the exchange.
void crash_while_holding(const std::filesystem::path& folder, const std::string& mode, const std::string& invocation) {
  core::SpawnRequest request;
  request.argv = {ZU_CALLS_CRASH_HELPER, folder.string(), mode, invocation};
  request.stdout_mode = core::StdioMode::Pipe;
  auto child = core::spawn_process(request);
  ASSERT_TRUE(child) << child.error().message;
  std::string seen;
  char buffer[64];
  pollfd pfd{child->stdout_fd.get(), POLLIN, 0};
  while (seen.find("holding\n") == std::string::npos) {
    ASSERT_GT(::poll(&pfd, 1, 20'000), 0) << "the helper never held its exchange";
    ssize_t n = ::read(child->stdout_fd.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0) << "the helper ended before it held its exchange";
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(::kill(-child->pid, SIGKILL), 0);
  auto ended = core::wait_child(child->pid);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->signaled && ended->code == SIGKILL);
}

std::size_t count_of(const std::filesystem::path& log, std::string_view event) {
  return events_named(read_event_lines(log), event).size();
}

TEST(CrashedRuns, KilledDuringTheExchangeTheHoldIsChargedAndTheCallMadeAgain) {
  CallRig rig;
  crash_while_holding(rig.root(), "call", "crash1");
  EXPECT_EQ(count_of(rig.log_path(), "budget_reserved"), 1u);
  EXPECT_EQ(count_of(rig.log_path(), "budget_settled"), 0u);
  EXPECT_EQ(rig.invoke().ledger->charged_total(), usd(0.10)) << "the open hold counts in full";
  crash_while_holding(rig.root(), "call", "crash2");
  rig.adapter().script.then(zt::answer_with(usd(0.03), JsonValue(nullptr), {{"image", "at last"}}));
  auto inv = rig.invoke();
  EXPECT_EQ(inv.ledger->charged_total(), usd(0.20));
  auto outcome = rig.call(inv, rig.step("crash#1"), json(kCrashRequest));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->cached);
  EXPECT_EQ(rig.adapter().exchanges.begun(), 1u) << "the call is made again";
  EXPECT_EQ(inv.ledger->charged_total(), usd(0.23));
  EXPECT_EQ(rig.invoke().ledger->charged_total(), usd(0.23)) << "a rebuild from the log agrees";
}

TEST(CrashedRuns, KilledDuringSubmissionTheJobIsNeverSentTwice) {
  CallRig rig;
  crash_while_holding(rig.root(), "submit", "crash1");
  auto inv = rig.invoke();
  EXPECT_EQ(inv.ledger->charged_total(), usd(1.00));
  for (int resume = 0; resume < 2; ++resume) {
    auto outcome = rig.call(inv, rig.step("crash#1", {"video.generate"}), json(kCrashRequest), "video.generate");
    EXPECT_EQ(zt::rpc_of(outcome).code, -32017) << "resume " << resume;
    inv = rig.invoke();
  }
  EXPECT_EQ(rig.jobs().submitted.begun(), 0u);
  EXPECT_EQ(count_of(rig.log_path(), "budget_reserved"), 1u);
  EXPECT_EQ(inv.ledger->charged_total(), usd(1.00));
}

TEST(CrashedRuns, KilledDuringCollectionTheJobIsResumedForNothing) {
  CallRig rig;
  crash_while_holding(rig.root(), "collect", "crash1");
  crash_while_holding(rig.root(), "collect", "crash2");  // the resumed collection is killed too
  EXPECT_EQ(count_of(rig.log_path(), "budget_reserved"), 1u) << "a resumed collection reserves nothing";
  rig.jobs().collects.then(zt::answer_with(usd(0.2), JsonValue(nullptr), {{"video", "frames"}}));
  auto inv = rig.invoke();
  EXPECT_EQ(inv.ledger->charged_total(), usd(1.00));
  auto step = rig.step("crash#1", {"video.generate"});
  auto outcome = rig.call(inv, step, json(kCrashRequest), "video.generate");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(rig.jobs().submitted.begun(), 0u);
  EXPECT_EQ(rig.jobs().handles(), std::vector<JsonValue>{json(R"({"job": "j-1"})")});
  EXPECT_EQ(inv.log->names(), std::vector<std::string>{"call"});
  EXPECT_EQ(*read_event_lines(rig.log_path()).back().find("cost_usd"), JsonValue(0));
  EXPECT_EQ(read_step_charge(*step.tally), Usd{0});
  EXPECT_EQ(inv.ledger->charged_total(), usd(1.00));
}

}  // namespace
}  // namespace zu::runtime
