// Reading workflows and finding them: a document of 2000 steps read in the fixed order of checks
// (shape rules, carried schema, members), and a workflow id looked up among 400 files.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/inputs/input_schema.hpp"
#include "core/project/targets.hpp"
#include "core/project/workflow_document.hpp"
#include "core/yaml/loader.hpp"

namespace {

using namespace zu::core;
namespace fs = std::filesystem;

// Builds the YAML as text, where the indentation carries the structure: two spaces for an input or
// step name, four for a step's members. From the second step on, each needs the one before, so s2
// has `needs: [s1]`.
std::string big_workflow(std::size_t steps) {
  std::string y = "zu: workflow/v1\nid: big\ntitle: Big\ninputs:\n";
  // BM_BuildInputSchema reports its rate with the same 50, so the two numbers must change
  // together. The steps refer to in_1, which must stay among these inputs.
  for (int i = 0; i < 50; ++i)
    y += "  in_" + std::to_string(i) + ": {type: string, optional: true, min_length: 1, description: An input}\n";
  y += "steps:\n";
  for (std::size_t i = 0; i < steps; ++i) {
    const std::string n = std::to_string(i);
    y += "  s" + n + ":\n    uses: zu/image.generate@1\n    with: {prompt: \"${{ inputs.in_1 }} " + n +
         "\", size: 512}\n    needs: [s" + std::to_string(i ? i - 1 : 0) + "]\n    takes: 2\n    pick: first_accepted\n";
  }
  return y;
}

void BM_ReadWorkflowDocument(benchmark::State& state) {
  const std::string text = big_workflow(static_cast<std::size_t>(state.range(0)));
  // The YAML is parsed once before the loop, so only the reading of the parsed value is timed.
  const JsonValue value = *load_yaml(text, "big.yaml");
  for (auto _ : state) {
    auto doc = read_workflow_document(value, "big.yaml");
    if (!doc) state.SkipWithError(doc.error().message.c_str());
    benchmark::DoNotOptimize(doc);
  }
  // Counts steps, so the rate reads as steps per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadWorkflowDocument)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_BuildInputSchema(benchmark::State& state) {
  // One step is enough, as only the inputs are used. `inputs` refers into this value, which must
  // therefore live through the loop.
  const JsonValue value = *load_yaml(big_workflow(1), "big.yaml");
  const JsonValue& inputs = *value.find("inputs");
  for (auto _ : state) {
    auto schema = build_input_schema(inputs, nullptr);
    benchmark::DoNotOptimize(schema);
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_BuildInputSchema)->Unit(benchmark::kMicrosecond);

void BM_FindWorkflowById(benchmark::State& state) {
  // mkdtemp writes the chosen name over the six X's in place, so the pattern must be a writable
  // string and holds the real path afterwards.
  std::string pattern = (fs::temp_directory_path() / "zu-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  // The temporary folder may lie behind a symbolic link, and this gives the root its resolved
  // path.
  const fs::path root = fs::canonical(pattern);
  // The temporary stream closes at the end of the statement, so the file is fully written before
  // read_project_file looks at it. The workflow files below are written the same way.
  std::ofstream(root / "ve.veve") << "zu: project/v1\n";
  for (int d = 0; d < 20; ++d) {
    const fs::path folder = root / "workflows" / ("group" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 20; ++f) {
      const std::string id = "flow-" + std::to_string(d) + "-" + std::to_string(f);
      std::ofstream(folder / (id + ".yaml")) << "zu: workflow/v1\nid: " << id << "\ntitle: T\nsteps:\n  a: {uses: zu/a@1}\n";
    }
  }
  // Read once, outside the loop, so that the time is that of the lookup alone.
  const Project project = *read_project_file(root);
  for (auto _ : state) {
    auto found = find_workflow("flow-19-19", project, root);
    if (!found) state.SkipWithError(found.error().message.c_str());
    benchmark::DoNotOptimize(found);
  }
  // A failed lookup does not leave the function early, so the tree is removed in that case too.
  fs::remove_all(root);
}
BENCHMARK(BM_FindWorkflowById)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
