// Workflow inputs: the keyword check of a list input of 10000 texts under a pattern, a glob over a
// folder of 2000 files in 20 sub-folders, and resolving 500 built-in steps through the registry.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/inputs/glob.hpp"
#include "core/inputs/input_schema.hpp"
#include "core/inputs/input_values.hpp"
#include "core/registry/node_registry.hpp"
#include "core/yaml/loader.hpp"

namespace {

using namespace zu::core;
namespace fs = std::filesystem;

// The schema and the list are built once, outside the timed loop. Every text passes ("tag-9999"
// has 8 characters of the 40 allowed), so the time is that of a full check and not of writing up
// problems.
void BM_ValidateListInput(benchmark::State& state) {
  const JsonValue decl = *load_yaml("{tags: {type: list, items: {type: string, pattern: '^[a-z0-9-]+$', max_length: 40}}}", "b");
  const JsonValue schema = *build_input_schema(decl, nullptr);
  ValueList tags;
  for (int i = 0; i < state.range(0); ++i) tags.emplace_back("tag-" + std::to_string(i));
  ValueObject values;
  values.insert_or_assign("tags", Value(std::move(tags)));
  const Value v(std::move(values));
  for (auto _ : state) benchmark::DoNotOptimize(input_validation_text(schema, v));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ValidateListInput)->Arg(10000)->Unit(benchmark::kMillisecond);

// A folder tree that lives as long as the object: d0 to d19, each with f0.txt, f1.png and so on to
// f99.png. Odd numbers get .png and even ones .txt, which makes 1,000 of each.
class Tree {
 public:
  Tree() {
    // mkdtemp writes the final name over the X's in place, so it needs a modifiable string.
    std::string pattern = (fs::temp_directory_path() / "zu-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    for (int d = 0; d < 20; ++d) {
      const fs::path folder = root / fs::path("d").concat(std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f)
        std::ofstream(folder / fs::path("f").concat(std::to_string(f)).concat(f % 2 ? ".png" : ".txt"));
    }
  }
  ~Tree() { fs::remove_all(root); }
  fs::path root;
};

void BM_ExpandGlob(benchmark::State& state) {
  Tree tree;
  for (auto _ : state) {
    DisplayNameMap names;
    // The pattern picks names ending in an odd digit, which here are exactly the .png files: 50 in
    // each of 20 folders, the 1,000 checked below. The name map is new on each pass, so no entries
    // build up.
    auto matches = expand_glob(InputPathContext{tree.root, "", names}, "**/f*[13579].png");
    if (!matches || matches->size() != 1000) state.SkipWithError("unexpected matches");
    benchmark::DoNotOptimize(matches);
  }
}
BENCHMARK(BM_ExpandGlob)->Unit(benchmark::kMillisecond);

// Stands in where the registry asks for a node host: describe and build answer with a failure at
// once, so no process is started in the timed loop.
class NoHost : public NodeHostOps {
 public:
  std::expected<void, std::string> set_project(const fs::path&, const std::vector<std::string>&) override { return {}; }
  std::expected<DescribeAnswer, HostFailure> describe(const DescribeRequest&) override {
    return std::unexpected(HostFailure{"no host", std::nullopt});
  }
  std::expected<BuildAnswer, HostFailure> build(const BuildRequest&) override {
    return std::unexpected(HostFailure{"no host", std::nullopt});
  }
};

void BM_ResolveBuiltinSteps(benchmark::State& state) {
  NoHost host;
  const std::vector<std::string> uses = {"zu/image.generate@1", "zu/image.resize@1", "zu/image.crop@1",
                                         "zu/select@1", "zu/json.merge@1"};
  for (auto _ : state) {
    // A new registry for each pass, so building it is timed too and nothing it keeps is carried
    // over. Within a pass each of the five names is resolved 100 times.
    NodeRegistry registry("/nonexistent", {}, {}, {});
    for (int i = 0; i < 500; ++i) benchmark::DoNotOptimize(registry.resolve_uses(uses[i % uses.size()], host));
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_ResolveBuiltinSteps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
