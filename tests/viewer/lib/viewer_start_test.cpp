// Starting viewers: the plan check, binding on port 0 and on a held port, the start-up read of a run
// folder, and a run's own viewer served beside a live run until its handle stops it.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "../http/raw_client.hpp"
#include "../read/run_builder.hpp"
#include "file_observation.hpp"
#include "core/util/stop_scope.hpp"
#include "viewer/lib/page_activity.hpp"
#include "viewer/lib/run_viewer_handle.hpp"
#include "viewer/lib/start_viewer.hpp"
#include "viewer/lib/viewer_router.hpp"

namespace zu::viewer {
namespace {

using core::JsonValue;
using testing::event;
using testing::plan_with;
using testing::RawClient;
using testing::RunBuilder;

class Runtime {
 public:
  explicit Runtime(int threads = 2) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Runtime() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
  std::vector<std::thread> threads_;
};

std::uint16_t port_of(const std::string& url) {
  auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// The secret the printed address carries, as the bearer field a script would send.
std::string bearer_of(const std::string& url) {
  return "Authorization: Bearer " + url.substr(url.find("?token=") + 7) + "\r\n";
}

TEST(ValidatePlanGraph, RefusesWhatIsNoPlan) {
  for (std::string text : {"{}", R"({"kind":"zu-viewer-run-v1"})", "[]"}) {
    auto target = validate_plan_graph(*core::parse_json(text));
    ASSERT_FALSE(target) << text;
    EXPECT_EQ(target.error().error_class, core::ErrorClass::Document);
    EXPECT_TRUE(target.error().message.starts_with("plan")) << target.error().message;
  }
}

// Real expand output of a workflow that imports another: its scope's output bindings name the scope's
// own output port, which the scope check requires; a dotted target is refused.
TEST(ValidatePlanGraph, ImportedWorkflowScopeBindsItsOutputPort) {
  std::ifstream in(std::string(ZU_FIXTURES_DIR) + "/viewer/plan-import.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  JsonValue plan = *core::parse_json(text);
  JsonValue& scope = plan.as_object().find("scopes").value().as_list().at(0);
  JsonValue& binding = scope.as_object().find("output_bindings").value().as_list().at(0);
  ASSERT_EQ(binding.find("target_port")->as_text(), "image");
  auto accepted = validate_plan_graph(plan);
  EXPECT_TRUE(accepted) << accepted.error().message;
  binding.as_object().insert_or_assign("target_port", "outputs.image");
  auto refused = validate_plan_graph(plan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_class, core::ErrorClass::Document);
}

TEST(ValidatePlanGraph, HoldsAValidPlanUnchanged) {
  std::ifstream in(std::string(ZU_FIXTURES_DIR) + "/viewer/plan-group.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  JsonValue plan = *core::parse_json(text);
  auto target = validate_plan_graph(plan);
  ASSERT_TRUE(target) << target.error().message;
  ASSERT_TRUE(std::holds_alternative<PlanTarget>(*target));
  EXPECT_EQ(*std::get<PlanTarget>(*target).plan, plan);
}

TEST(StartViewer, PortZeroGivesTheChosenPortAndAHeldPortFails) {
  auto pool = BlockingPool::start();
  ASSERT_TRUE(pool);
  ViewerServices services{pool->get(), testing::file_observation()};
  auto plan = std::make_shared<const JsonValue>(plan_with("[]"));
  auto first = start_viewer(PlanTarget{plan}, 0, services);
  ASSERT_TRUE(first) << first.error().message;
  std::uint16_t port = first->listener.port();
  EXPECT_NE(port, 0);
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/?token=";
  ASSERT_TRUE(first->url.starts_with(prefix)) << first->url;
  std::string secret = first->url.substr(prefix.size());
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }))
      << secret;
  auto second = start_viewer(PlanTarget{plan}, port, services);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().error_class, core::ErrorClass::Io);
  EXPECT_NE(second.error().message.find("(os error 98)"), std::string::npos) << second.error().message;
  int flags = ::fcntl(first->listener.fd(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  (*pool)->stop();
}

TEST(RunInvocationViewer, RefusesFoldersThatDoNotReadAsRuns) {
  Runtime runtime;
  RunBuilder empty;  // no plan.json
  RunBuilder not_plan;
  not_plan.write("plan.json", R"({"kind":"zu-viewer-run-v1"})");
  struct Case {
    std::filesystem::path folder;
    std::string message;
  };
  const std::vector<Case> cases = {
      {empty.scratch() / "missing", (empty.scratch() / "missing").string() + ": no such file"},
      {empty.folder(), empty.folder().string() + " is not a run folder: it has no plan.json"},
      {not_plan.folder(),
       not_plan.folder().string() + " is not a run folder: folder has no supported ZU plan"},
  };
  for (const auto& c : cases) {
    auto viewer = run_invocation_viewer(runtime.executor(), c.folder, 0, testing::file_observation());
    ASSERT_FALSE(viewer) << c.folder;
    EXPECT_EQ(viewer.error().message, c.message) << c.folder;
  }
}

TEST(RunInvocationViewer, ServesTheLinkTargetOfALiveRunUntilStopped) {
  Runtime runtime;
  RunBuilder run;
  run.plan(plan_with(R"([{"id":"draw","path":"draw","step":"draw"}])"));
  run.events({event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})")});
  const core::UniqueFd live = run.hold_lock();
  run.link("../via-link", run.folder());
  auto viewer = run_invocation_viewer(runtime.executor(), run.folder().parent_path() / "via-link", 0,
                                      testing::file_observation());
  ASSERT_TRUE(viewer) << viewer.error().message;
  std::uint16_t port = port_of(viewer->url());
  std::string authority = "127.0.0.1:" + std::to_string(port);

  auto ask = [&](const std::string& path) {
    RawClient client(port);
    client.send(testing::get(path, authority, bearer_of(viewer->url())));
    return client.read_answer();
  };
  auto first = ask("/api/run");
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find(R"("state":"unfinished")"), std::string::npos) << first->body;
  // The run goes on writing; every request reads the folder afresh.
  run.events({event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})"),
              event("run_finished", R"({"ok":true})", "inv-1", 1)});
  auto second = ask("/api/run");
  ASSERT_TRUE(second);
  EXPECT_NE(second->body.find(R"("state":"succeeded")"), std::string::npos) << second->body;

  RawClient idle(port);  // an idle keep-alive connection must not hold the stop up
  ASSERT_TRUE(idle.connected());
  auto begun = std::chrono::steady_clock::now();
  viewer->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
  EXPECT_FALSE(viewer->serving());
  EXPECT_TRUE(idle.closed_within(std::chrono::seconds(5)));
  RawClient after(port);
  EXPECT_FALSE(after.connected());
}

// The run's end reaches the page that was polling before the viewer goes: it lingers while that page
// asks again, and not at all when no page was asking.
TEST(RunInvocationViewer, LingersForAPollingPageOnlyAndAtMostTheGrace) {
  Runtime runtime;
  RunBuilder run;
  run.plan(plan_with(R"([{"id":"draw","path":"draw","step":"draw"}])"));
  run.events({event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})")});
  auto viewer = run_invocation_viewer(runtime.executor(), run.folder(), 0, testing::file_observation());
  ASSERT_TRUE(viewer) << viewer.error().message;
  std::uint16_t port = port_of(viewer->url());
  std::string authority = "127.0.0.1:" + std::to_string(port);
  auto ask = [&](const std::string& path) {
    RawClient client(port);
    client.send(testing::get(path, authority, bearer_of(viewer->url())));
    return client.read_answer();
  };

  auto begun = std::chrono::steady_clock::now();
  viewer->linger(std::chrono::seconds(2));  // nobody has asked yet
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(300));

  ASSERT_TRUE(ask("/api/run"));
  run.events({event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})"),
              event("run_finished", R"({"ok":false})", "inv-1", 1)});
  std::atomic<bool> lingering{true};
  begun = std::chrono::steady_clock::now();
  std::thread owner([&] {
    viewer->linger(std::chrono::seconds(2));
    lingering = false;
  });
  // The page's next poll, a moment later, is still answered, with the run's end.
  auto next = ask("/api/run");
  EXPECT_TRUE(lingering);
  owner.join();
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_TRUE(next);
  EXPECT_NE(next->body.find(R"("state":"failed")"), std::string::npos) << next->body;
  EXPECT_LE(took, std::chrono::milliseconds(2300));
  EXPECT_GE(took, std::chrono::milliseconds(1000));  // a poll period for the other pages
  viewer->stop();
}

// How long a run's end waits for the pages: for one that is polling still, even a few polls after its
// last answer (a busy machine spaces them out), until it has been answered once more and a period has
// passed, at most the grace; for none, not at all.
TEST(PageActivity, LingersForAPageThatIsPollingStillAndAtMostTheGrace) {
  using ms = std::chrono::milliseconds;
  constexpr ms kPeriod{200}, kRecent{1200}, kGrace{800};
  struct Row {
    const char* page;
    std::optional<ms> answered_before;  // the page's last answer, this long before the end
    std::optional<ms> answered_after;   // its next answer, this long after the end
    ms at_least;
    ms below;
  };
  const Row rows[] = {
      {"no page has asked", std::nullopt, std::nullopt, ms{0}, ms{400}},
      {"a page asked long before the end", ms{1500}, std::nullopt, ms{0}, ms{400}},
      {"a page asked a few polls before the end and asks no more", ms{1000}, std::nullopt, kGrace, ms{1400}},
      {"a page asked a few polls before the end and asks again", ms{1000}, ms{100}, kPeriod, kGrace},
      {"a page asked just before the end and asks again", ms{0}, ms{50}, kPeriod, kGrace},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.page);
    PageActivity activity;
    if (row.answered_before) {
      activity.answered();
      std::this_thread::sleep_for(*row.answered_before);
    }
    std::thread page([&] {
      if (!row.answered_after) return;
      std::this_thread::sleep_for(*row.answered_after);
      activity.answered();
    });
    auto begun = std::chrono::steady_clock::now();
    activity.linger(kPeriod, kRecent, kGrace);
    auto took = std::chrono::steady_clock::now() - begun;
    page.join();
    EXPECT_GE(took, row.at_least);
    EXPECT_LT(took, row.below);
  }
}

TEST(RunInvocationViewer, AStopMakesAReadUnderWayGiveUpAndSendsNoAnswer) {
  Runtime runtime;
  RunBuilder run;
  run.plan(plan_with(R"([{"id":"draw","path":"draw","step":"draw"}])"));
  run.events({event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})")});
  std::atomic<bool> armed{false}, entered{false}, gave_up{false};
  RunObservation observation = testing::file_observation();
  // Once armed, the snapshot reads for twenty seconds unless it is told to give up.
  observation.snapshot = [&, inner = observation.snapshot](const std::filesystem::path& folder)
      -> std::expected<RunSnapshot, ObservationError> {
    if (armed) {
      entered = true;
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           std::chrono::steady_clock::now() < end;)
        if (core::stop_requested()) {
          gave_up = true;
          return std::unexpected(ObservationError{"unavailable", "The run record is unavailable."});
        }
    }
    return inner(folder);
  };
  auto viewer = run_invocation_viewer(runtime.executor(), run.folder(), 0, observation);
  ASSERT_TRUE(viewer) << viewer.error().message;
  std::uint16_t port = port_of(viewer->url());
  armed = true;
  RawClient client(port);
  ASSERT_TRUE(client.send(testing::get("/api/snapshot", "127.0.0.1:" + std::to_string(port), bearer_of(viewer->url()))));
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !entered && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(entered);
  auto begun = std::chrono::steady_clock::now();
  viewer->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
  EXPECT_TRUE(gave_up);
  EXPECT_FALSE(client.read_answer(false, std::chrono::seconds(5)));  // cut off, never a refusal
}

}  // namespace
}  // namespace zu::viewer
