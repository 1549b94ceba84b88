// The canvas layout of generated plans and runs: preparation from the plan document, the container
// walk and the grid placement, against the number of nodes (near-linear is the aim).

#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "viewer/layout/layout_cells.hpp"
#include "viewer/layout/prepare_layout.hpp"

namespace {

using zu::core::JsonList;
using zu::core::JsonObject;
using zu::core::JsonValue;

// A plan of `nodes` instances in 100 groups: each step reads the step before it in its group and
// one step of the group before; every fourth step repeats over two keys; one scope per group.
JsonValue generated_plan(std::int64_t nodes) {
  constexpr std::int64_t groups = 100;
  const std::int64_t per_group = std::max<std::int64_t>(1, nodes / groups);
  std::mt19937 random(3);
  JsonObject steps;
  JsonList instances;
  JsonList scopes;
  std::uint64_t order = 0;
  for (std::int64_t g = 0; g < groups; ++g) {
    const std::string group = std::string("g").append(std::to_string(g));
    steps.insert({group, JsonValue(JsonObject{{"order", JsonValue(order++)}})});
    JsonList members;
    for (std::int64_t s = 0; s < per_group && static_cast<std::int64_t>(instances.size()) < nodes; ++s) {
      const std::string step = group + ".s" + std::to_string(s);
      steps.insert({step, JsonValue(JsonObject{{"order", JsonValue(order++)}})});
      const int copies = s % 4 == 3 ? 2 : 1;
      for (int k = 0; k < copies; ++k) {
        JsonList reads;
        if (s > 0) reads.push_back(JsonValue(group + ".s" + std::to_string(s - 1) + "#"));
        if (g > 0) reads.push_back(JsonValue(std::string("g").append(std::to_string(g - 1)) + ".s" + std::to_string(random() % per_group) + "#"));
        JsonObject instance;
        const std::string id = step + "#" + (copies > 1 ? std::to_string(k) : "");
        instance.insert({"id", JsonValue(id)});
        instance.insert({"path", JsonValue(copies > 1 ? step + "['" + std::to_string(k) + "']" : step)});
        instance.insert({"step", JsonValue(step)});
        instance.insert({"take", JsonValue(JsonList{JsonValue(1)})});
        instance.insert({"state", JsonValue("planned")});
        instance.insert({"reads", JsonValue(std::move(reads))});
        members.push_back(JsonValue(id));
        instances.push_back(JsonValue(std::move(instance)));
      }
    }
    JsonObject scope;
    scope.insert({"id", JsonValue("scope:" + group + "#")});
    scope.insert({"parent", JsonValue(nullptr)});
    scope.insert({"path", JsonValue(group)});
    scope.insert({"step", JsonValue(group)});
    scope.insert({"take", JsonValue(JsonList{})});
    scope.insert({"nodes", JsonValue(std::move(members))});
    scopes.push_back(JsonValue(std::move(scope)));
  }
  JsonObject plan;
  plan.insert({"kind", JsonValue("zu-graph-v1")});
  plan.insert({"scopes", JsonValue(std::move(scopes))});
  plan.insert({"instances", JsonValue(std::move(instances))});
  plan.insert({"steps", JsonValue(std::move(steps))});
  return JsonValue(std::move(plan));
}

void BM_LayoutForPlan(benchmark::State& state) {
  const JsonValue plan = generated_plan(state.range(0));
  for (auto _ : state) {
    auto report = zu::viewer::layout_for_api(plan);
    benchmark::DoNotOptimize(report);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LayoutForPlan)->RangeMultiplier(10)->Range(1'000, 100'000)->Unit(benchmark::kMillisecond)->Complexity();

// The same plan as a run whose nodes are all recorded by a scope update.
void BM_LayoutForRun(benchmark::State& state) {
  const JsonValue plan = generated_plan(state.range(0));
  const JsonList& instances = plan.find("instances")->as_list();
  std::vector<std::vector<std::string>> reads;
  reads.reserve(instances.size());
  zu::viewer::LayoutRunView run;
  for (const JsonValue& instance : instances) {
    reads.emplace_back();
    for (const JsonValue& r : instance.find("reads")->as_list()) reads.back().push_back(r.as_text());
    run.nodes.push_back({.id = instance.find("id")->as_text(), .path = instance.find("path")->as_text(),
                         .step = instance.find("step")->as_text(), .reads = reads.back(), .named_by_event = true});
  }
  run.recorded_instances = &instances;
  run.recorded_scopes = plan.find("scopes");
  for (auto _ : state) {
    auto report = zu::viewer::prepare_layout_graph(plan, run, "cursor");
    benchmark::DoNotOptimize(report);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LayoutForRun)->RangeMultiplier(10)->Range(1'000, 100'000)->Unit(benchmark::kMillisecond)->Complexity();

// One container of n slots with about 2n random edges, a tenth of them closing cycles.
void BM_LayoutCells(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  std::mt19937_64 random(5);
  std::vector<zu::viewer::SlotEdge> edges;
  for (std::uint64_t i = 0; i < 2 * n; ++i) {
    const std::uint64_t a = random() % n, b = random() % n;
    edges.push_back(random() % 10 == 0 ? zu::viewer::SlotEdge{std::max(a, b), std::min(a, b)}
                                       : zu::viewer::SlotEdge{std::min(a, b), std::max(a, b)});
  }
  for (auto _ : state) {
    auto cells = zu::viewer::layout_cells(n, edges);
    benchmark::DoNotOptimize(cells);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LayoutCells)->RangeMultiplier(10)->Range(1'000, 1'000'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
