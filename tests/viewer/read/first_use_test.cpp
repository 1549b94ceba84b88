// The validators the reads share compile on first use. Each case runs in a process of its own, so
// here many threads meet every one of them before any thread has used it; under ThreadSanitizer
// (`scripts/tsan FirstUse`) this is the race of their construction.

#include <fstream>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/documents/document_validation.hpp"
#include "viewer/read/open_run.hpp"
#include "run_builder.hpp"

namespace zu::viewer {
namespace {

using core::JsonValue;
using testing::event;
using testing::plan_with;
using testing::RunBuilder;

std::string fixture_text(const char* name) {
  std::ifstream in(std::string(ZU_FIXTURES_DIR) + "/viewer/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ValidatorsFirstUse, ManyThreadsMeetEveryValidatorAtOnce) {
  // A run whose log records scopes, its expansion and its pending repeats (the scope and expansion
  // validators), and one whose plan alone holds pending repeats (the pending list's validator).
  RunBuilder recorded;
  recorded.plan(plan_with(R"([{"id":"a#1","interface_bindings":[]}])"));
  recorded.events({event("scopes_updated", R"({"scopes":[],"node_interface_bindings":{},
      "instances":[{"id":"a#1","step":"a","take":[1],"key":null}],
      "pending":[{"path":"r","step":"r","max":2,"phase":2,"high_usd":0.5,"waiting_on":[]}]})")});
  RunBuilder planned;
  planned.plan(plan_with(R"([{"id":"a#1"}])",
                         R"(,"pending":[{"path":"r","step":"r","max":2,"phase":2,"high_usd":0.5,"waiting_on":[]}])"));
  planned.events({});
  const auto graph = core::parse_json(fixture_text("plan-group.json"));
  ASSERT_TRUE(graph);

  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<int> whole(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each thread takes the validators in its own order, so first uses of all of them overlap.
      for (int step = 0; step < 3; ++step) {
        switch ((t + step) % 3) {
          case 0: {
            auto doc = open_run_folder(recorded.folder());
            if (doc && doc->warnings.empty() && doc->recorded_instances && doc->scopes && doc->pending) ++whole[t];
            break;
          }
          case 1: {
            auto doc = open_run_folder(planned.folder());
            if (doc && doc->warnings.empty() && doc->pending && doc->pending->as_list().size() == 1) ++whole[t];
            break;
          }
          default:
            if (core::validate_document(core::DocumentKind::Graph, *graph, "plan")) ++whole[t];
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(whole, std::vector<int>(kThreads, 3));
}

}  // namespace
}  // namespace zu::viewer
