// load_yaml against yaml-cpp on one generated workflow-like document of a few megabytes.

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <string>

#include "core/yaml/loader.hpp"
#include "core/yaml/writer.hpp"

namespace {

// Each step mixes plain, single-quoted and double-quoted scalars, flow lists and maps, and a
// literal block, so one document exercises many YAML forms. The colons and # marks inside the
// quoted prompt and the notes block must be read as text, not as keys or comments.
std::string workflow_text(int steps) {
  std::string out =
      "zu: workflow/v1\nid: bench\ntitle: \"Benchmark workflow\"\ninputs:\n  prompt:\n    type: string\n"
      "    description: what to draw\n  count: {type: integer, minimum: 1, maximum: 8, default: 2}\nsteps:\n";
  for (int i = 0; i < steps; ++i) {
    std::string n = std::to_string(i);
    out += "  - id: step_" + n + "\n";
    out += "    uses: zu/image.generate@1\n";
    out += "    with:\n";
    out +=
        "      prompt: \"A watercolour of ${{ inputs.prompt }}, variant " + n + ": soft light #" + n + "\"\n";
    out += "      negative: 'blurry, low quality'\n";
    out += "      size: 1024x1024\n";
    out += "      seed: " + n + "\n";
    out += "      guidance: 7.5\n";
    out += "      enabled: true\n";
    out += "      tags: [portrait, studio, \"set " + n + "\"]\n";
    out += "      weights: {style: 0.25, subject: 1.5, detail: 3}\n";
    out += "    repeat:\n      over: [1, 2, 3, 4]\n      as: take\n";
    out += "    route: gpt-image-1@openai\n";
    out += "    notes: |\n      First line of the notes for step " + n +
           ".\n      Second line with: colons and # marks.\n";
    // The index is clamped at 0 so that no step_-1 is written: step 5 names step_4, and step 0
    // names step_0.
    out += "    after:\n      - step_" + std::to_string(i > 0 ? i - 1 : 0) + "\n      - inputs\n";
  }
  return out;
}

const std::string& document() {
  // Built on the first call and then shared, so the benchmarks read identical bytes. Callers fetch
  // it before their timed loop, which keeps the generation out of the measurement.
  static const std::string text = workflow_text(9000);
  return text;
}

void BM_LoadYaml(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = zu::core::load_yaml(text, "bench.yaml");
    if (!v) {
      // SkipWithError does not leave the loop by itself, so the break has to follow it.
      state.SkipWithError(zu::core::yaml_error_text(v.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadYaml)->Unit(benchmark::kMillisecond);

void BM_YamlCppLoad(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // yaml-cpp reports bad input by throwing, where load_yaml returns an error to test.
    try {
      YAML::Node node = YAML::Load(text);
      benchmark::DoNotOptimize(node);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_YamlCppLoad)->Unit(benchmark::kMillisecond);

void BM_WriteYaml(benchmark::State& state) {
  // Parsed once before the loop, so only the writing is timed.
  auto value = zu::core::load_yaml(document(), "bench.yaml");
  if (!value) std::abort();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = zu::core::write_yaml(*value);
    // The same value is written on each pass, so the last length, multiplied by the iterations
    // below, gives the throughput.
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteYaml)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
