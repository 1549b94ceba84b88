// Expanding generated workflows of 100, 1,000 and 10,000 instances in three shapes (a grid whose
// cells read their row and column neighbours, a chain, and a fan-out from one step), with and without
// writing the plan document and its digest; and two shapes of repeats: one step over a known list of
// n items, and n/2 steps each followed by a repeat over its not yet made result, whose sample items
// are expanded and undone one after another (a sample must cost what it adds, not the graph so far). Reports time per instance and the heap's peak during one
// expansion; both should stay flat as the size grows.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include <fmt/format.h>

#include "core/expand/expand.hpp"
#include "core/expand/type_lookup.hpp"
#include "core/plan/plan_digest.hpp"
#include "core/plan/plan_document.hpp"
#include "core/routes/route_reader.hpp"

namespace {

// Bytes now held through the replaced operator new below. Blocks are counted by their usable size,
// not by the size asked for, because that is the figure operator delete can ask for again. Memory
// taken by a direct call to malloc is not counted.
std::atomic<std::int64_t> g_live{0};
// The highest g_live since run() last set it back to the current level. It means something only as
// a difference from that level.
std::atomic<std::int64_t> g_peak{0};

// fetch_add returns the value before the addition, so the block's size is added once more to get
// the total after it: with 1000 bytes live and a block of 24, it returns 1000 and now is 1024.
void note_alloc(void* p) {
  if (!p) return;
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load();
  // A failed exchange loads the current peak into `peak`, so the loop ends either when this total
  // is stored or when another thread has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Replaces the global operator for the whole program. The library's default array and nothrow
// forms forward here, so containers and strings are counted without changes to them. malloc(0) may
// return null, which would be taken for a failure, so an empty request asks for one byte.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before the block is freed, since the pointer may not be used
  // afterwards.
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
// The size passed in is ignored on purpose: the count was raised by the usable size, and lowering
// it by the smaller requested one would let g_live creep upwards.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace zu::core {
namespace {

enum class Shape { Grid, Chain, FanOut, Repeat, PendingRepeats };

// The route's name has to stay the one that Prepared's registry names as default for
// image.generate. Its limit of two input pictures matches the two references a grid cell carries.
constexpr std::string_view kRoutes = R"({"zu": "routes/v1", "routes": [
  {"capability": "image.generate", "route": "fast@bench", "price": {"low_usd": 0.5, "high_usd": 1},
   "features": ["image_input"], "max_input_pictures": 2, "contract": {"adapter": "bench"}}]})";

JsonObject step(std::string uses, JsonObject with) {
  JsonObject s;
  s.insert_or_assign("uses", std::move(uses));
  s.insert_or_assign("with", std::move(with));
  return s;
}

// fmt turns each doubled brace into a single one, so the four become two: for "s0" the result is
// `${{ steps.s0.outputs.image }}`.
std::string output_ref(std::string_view name) { return fmt::format("${{{{ steps.{}.outputs.image }}}}", name); }

// A workflow of n node steps in the given shape; every step but the sources reads earlier ones.
JsonValue workflow(Shape shape, int n) {
  JsonObject steps;
  steps.reserve(static_cast<std::size_t>(n));
  auto generate = [](std::string prompt) {
    JsonObject with;
    with.insert_or_assign("prompt", std::move(prompt));
    return step("zu/image.generate@1", std::move(with));
  };
  auto resize = [](JsonValue image) {
    JsonObject with;
    with.insert_or_assign("image", std::move(image));
    with.insert_or_assign("longest_side", 512);
    return step("zu/image.resize@1", std::move(with));
  };
  // A cell of the grid: a picture made with its two neighbours as references.
  auto combine = [](std::string prompt, JsonList references) {
    JsonObject with;
    with.insert_or_assign("prompt", std::move(prompt));
    with.insert_or_assign("references", std::move(references));
    return step("zu/image.generate@1", std::move(with));
  };
  switch (shape) {
    case Shape::Chain:
      steps.insert_or_assign("s0", generate("the first"));
      // Each step reads the one just before it, so the depth of the graph grows with n, unlike in
      // the other shapes.
      for (int i = 1; i < n; ++i) steps.insert_or_assign(fmt::format("s{}", i), resize(output_ref(fmt::format("s{}", i - 1))));
      break;
    case Shape::FanOut:
      steps.insert_or_assign("source", generate("the source"));
      for (int i = 1; i < n; ++i) {
        // Odd steps read the source and even ones stand alone: for n = 100 that makes the source,
        // 50 resizes and 49 generated variants.
        steps.insert_or_assign(fmt::format("f{}", i), i % 2 ? resize(output_ref("source")) : generate(fmt::format("variant {}", i)));
      }
      break;
    case Shape::Repeat: {
      JsonList items;
      items.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) items.emplace_back(fmt::format("item {}", i));
      // This literal does not pass through fmt, so its braces are written just as the workflow
      // needs them.
      JsonObject each = generate("${{ item }}");
      each.insert_or_assign("for_each", std::move(items));
      steps.insert_or_assign("each", std::move(each));
      break;
    }
    case Shape::PendingRepeats:
      // Each turn adds two steps, so n = 100 gives 50 lists and 50 repeats. The repeat names the
      // list's output instead of holding the items, so the document alone does not tell how many
      // there are.
      for (int i = 0; i < n / 2; ++i) {
        steps.insert_or_assign(fmt::format("s{}", i), generate(fmt::format("list {}", i)));
        JsonObject later = generate("${{ item }}");
        later.insert_or_assign("for_each", output_ref(fmt::format("s{}", i)));
        later.insert_or_assign("max", 10);
        steps.insert_or_assign(fmt::format("r{}", i), std::move(later));
      }
      break;
    case Shape::Grid: {
      // The side is rounded to the nearest whole number, so the grid need not have exactly n
      // cells: 1000 gives a side of 32 and 1024 steps. The reported instances are therefore taken
      // from the graph, not from n.
      const int side = static_cast<int>(std::lround(std::sqrt(n)));
      for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
          const std::string name = fmt::format("c{}_{}", r, c);
          // Cells of the first row or column lack one neighbour or both, so they are made from a
          // prompt alone. With a side of 10 these are 19 cells, and the other 81 read two
          // pictures.
          if (r == 0 || c == 0) {
            steps.insert_or_assign(name, generate(fmt::format("cell {} {}", r, c)));
            continue;
          }
          JsonList references;
          // The cell above and the cell to the left were both added earlier in these loops, so
          // references only point back to steps already in the document.
          references.emplace_back(output_ref(fmt::format("c{}_{}", r - 1, c)));
          references.emplace_back(output_ref(fmt::format("c{}_{}", r, c - 1)));
          steps.insert_or_assign(name, combine(fmt::format("cell {} {}", r, c), std::move(references)));
        }
      }
      break;
    }
  }
  JsonObject doc;
  doc.insert_or_assign("zu", "workflow/v1");
  doc.insert_or_assign("id", "bench");
  doc.insert_or_assign("title", "Bench");
  doc.insert_or_assign("steps", std::move(steps));
  return doc;
}

// Owns everything an expansion reads. view() hands out pointers to these members, so the object
// must outlive their use and stay where it is, which is why prepare() keeps it on the heap.
// Members are built in the order they are declared, so registry and host must come before lookup.
struct Prepared {
  LoadedWorkflow workflow;
  ValueObject inputs;
  Project project = default_project();
  NodeRegistry registry{"/bench", {}, {}, DefaultRouteMap{{"image.generate", "fast@bench"}}};
  NoNodeHost host;
  RegistryLookup lookup{registry, host};
  RouteTable routes;
  TakesMap takes;
  // prepare() puts nothing in here, nor in inputs and takes, so the expansion is given no step's
  // result. The pending repeats depend on that.
  KnownResults known;
  ExpansionInputs view() {
    return ExpansionInputs{&workflow, &inputs, &project, &lookup, &routes, &takes, &known};
  }
};

// The value and label must be set first, as the typed document is read from them. A failure here
// is a mistake in the bench's own data, so it aborts rather than reporting a time.
std::unique_ptr<Prepared> prepare(Shape shape, int n) {
  auto p = std::make_unique<Prepared>();
  p->workflow.label = "flows/bench.yaml";
  p->workflow.value = workflow(shape, n);
  auto document = read_workflow_document(p->workflow.value, p->workflow.label);
  if (!document) std::abort();
  p->workflow.document = std::make_shared<const WorkflowDocument>(std::move(*document));
  auto table = route_table_from_document(*parse_json(kRoutes), "bench routes");
  if (!table) std::abort();
  p->routes = std::move(*table);
  return p;
}

void run(benchmark::State& state, Shape shape, bool document) {
  const int n = static_cast<int>(state.range(0));
  auto p = prepare(shape, n);
  std::int64_t peak = 0;
  std::size_t instances = 0;
  for (auto _ : state) {
    // Taken anew in each iteration, so that the prepared workflow and whatever else is already
    // live stays out of the peak.
    const std::int64_t base = g_live.load();
    g_peak.store(base);
    auto graph = expand_workflow(p->view());
    // An expansion can fail outright or return a graph that lists problems. Both count as a
    // refusal, as timing a partly expanded graph would mislead.
    if (!graph || !graph->expansion_problems.empty()) {
      const std::string why = !graph ? graph.error().message
                                     : graph->expansion_problems.front().where + ": " +
                                           graph->expansion_problems.front().message;
      state.SkipWithError(("the expansion refused the workflow: " + why).c_str());
      // SkipWithError only marks the run as failed and does not leave the loop by itself.
      break;
    }
    // Runs while the graph is still live and before the peak is read, so both the time and the
    // peak cover the expansion and the document together.
    if (document) {
      JsonValue plan = plan_output_json(*graph, p->workflow);
      auto digest = plan_digest(*graph, p->workflow, p->inputs, p->takes);
      benchmark::DoNotOptimize(plan);
      benchmark::DoNotOptimize(digest);
    }
    instances = graph->instances.size();
    peak = std::max(peak, g_peak.load() - base);
    benchmark::DoNotOptimize(graph);
  }
  state.counters["instances"] = static_cast<double>(instances);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_KiB_per_instance"] = static_cast<double>(peak) / 1024.0 / static_cast<double>(instances);
  // The rate flag multiplies the count by the iterations and divides by the time, and kInvert
  // turns that into seconds per instance: 1000 instances in 2 ms show as 2 us.
  state.counters["per_instance"] =
      benchmark::Counter(static_cast<double>(instances), benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

void BM_ExpandGrid(benchmark::State& s) { run(s, Shape::Grid, false); }
void BM_ExpandChain(benchmark::State& s) { run(s, Shape::Chain, false); }
void BM_ExpandFanOut(benchmark::State& s) { run(s, Shape::FanOut, false); }
void BM_ExpandRepeat(benchmark::State& s) { run(s, Shape::Repeat, false); }
void BM_ExpandPendingRepeats(benchmark::State& s) { run(s, Shape::PendingRepeats, false); }
// Compared with BM_ExpandGrid at the same size, the difference is the cost of the plan document
// and its digest.
void BM_PlanDocumentGrid(benchmark::State& s) { run(s, Shape::Grid, true); }
void BM_PlanDocumentChain(benchmark::State& s) { run(s, Shape::Chain, true); }
void BM_PlanDocumentFanOut(benchmark::State& s) { run(s, Shape::FanOut, true); }

BENCHMARK(BM_ExpandGrid)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandChain)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandFanOut)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandRepeat)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandPendingRepeats)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanDocumentGrid)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanDocumentChain)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanDocumentFanOut)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zu::core
// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
