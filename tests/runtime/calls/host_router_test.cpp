// The node host's run router (requests and notifications reach the run pending on the host by their
// run_id; registrations end only their own run) and the path text beside it.

#include <gtest/gtest.h>

#include "../async/test_support.hpp"
#include "runtime/calls/host_run_router.hpp"
#include "runtime/host/wording.hpp"

namespace zu::runtime {
namespace {

using core::JsonValue;
using testing::run_on;
using testing::start_runtime;

// A session that puts its own name in each answer, so a test can tell which of several sessions
// the router chose. Notifications return nothing, so their methods are kept in notes instead.
class RecordingSession final : public HostRunSession {
 public:
  explicit RecordingSession(std::string name) : name_(std::move(name)) {}
  boost::asio::awaitable<HostAnswer> serve_request(std::string method, std::optional<JsonValue>) override {
    co_return JsonValue(name_ + " served " + method);
  }
  void serve_notification(std::string_view method, const std::optional<JsonValue>&) override {
    notes.push_back(std::string(method));
  }
  void stop_session() override {}
  std::vector<std::string> notes;

 private:
  std::string name_;
};

JsonValue params_of(std::string_view run_id) {
  core::JsonObject o;
  o.insert({"run_id", JsonValue(run_id)});
  return JsonValue(std::move(o));
}

TEST(HostRunRouter, RequestsReachThePendingRunByItsId) {
  auto rt = start_runtime(1);
  auto router = HostRunRouter::create();
  auto session = std::make_shared<RecordingSession>("first");
  auto ask = [&](std::optional<JsonValue> params) {
    return run_on(rt->executor(), [&]() { return router->route_request("fact", params); });
  };
  struct Case {
    std::optional<JsonValue> params;
    std::optional<std::string> served;
    std::string refusal;
  };
  // The run can be reached for as long as this registration lives; the optional lets the test end
  // it on purpose further down.
  std::optional<HostRunRegistration> registration = router->register_run("r-1", session);
  core::JsonObject numeric;
  // A run_id that is a number is refused with the same words as a missing one: only a string names
  // a run.
  numeric.insert({"run_id", JsonValue(7)});
  const Case cases[] = {
      {params_of("r-1"), "first served fact", ""},
      {params_of("r-0"), std::nullopt, "no run r-0 is pending on this host"},
      {std::nullopt, std::nullopt, "fact names no run: its params have no run_id"},
      {JsonValue(core::JsonObject{}), std::nullopt, "fact names no run: its params have no run_id"},
      {JsonValue(numeric), std::nullopt, "fact names no run: its params have no run_id"},
  };
  for (const auto& c : cases) {
    HostAnswer answer = ask(c.params);
    if (c.served) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, JsonValue(*c.served));
    } else {
      ASSERT_FALSE(answer);
      // In JSON-RPC -32602 means invalid params, and both refusals use it: an unknown run and
      // params that name none. Only the message tells them apart.
      EXPECT_EQ(answer.error().code, -32602);
      EXPECT_EQ(answer.error().message, c.refusal);
      EXPECT_FALSE(answer.error().data);
    }
  }
  router->route_notification("progress", params_of("r-1"));
  router->route_notification("progress", params_of("r-9"));  // dropped
  EXPECT_EQ(session->notes, std::vector<std::string>{"progress"});
  registration.reset();
  // The session object is still alive here, so the refusal comes from the ended registration
  // alone.
  EXPECT_FALSE(ask(params_of("r-1")));
  rt->shutdown();
}

TEST(HostRunRouter, AnOlderRegistrationEndingLeavesTheNewerOne) {
  auto rt = start_runtime(1);
  auto router = HostRunRouter::create();
  std::optional<HostRunRegistration> old = router->register_run("r-1", std::make_shared<RecordingSession>("old"));
  auto newer = router->register_run("r-2", std::make_shared<RecordingSession>("new"));
  // Ending the first registration must take away r-1 only; a router that cleared whatever was
  // registered would refuse the request for r-2 below.
  old.reset();
  auto answer = run_on(rt->executor(), [&]() { return router->route_request("fact", params_of("r-2")); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, JsonValue("new served fact"));
  rt->shutdown();
}

TEST(DisplayPaths, RelativePathsOnTheTextAlone) {
  struct Case {
    const char* target;
    const char* base;
    const char* relative;
  };
  // From /p/b/c to /p/a the shared part is /p: two steps up leave b/c, then a follows, giving
  // ../../a. A path relative to itself is a single dot, and a slash at the end of the base makes
  // no difference.
  const Case cases[] = {
      {"/p/cache/files", "/p", "cache/files"}, {"/p", "/p", "."},           {"/p/a", "/p/b/c", "../../a"},
      {"/p", "/p/b", ".."},                     {"/x/y", "/x/y/", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_path(c.target, c.base), c.relative) << c.target << " from " << c.base;
}

}  // namespace
}  // namespace zu::runtime
