// Templates of mixed shape parsed and rendered over a prompt scope: plain text, one placeholder, texts
// with several placeholders over paths, operators and function calls. Reports the time per template.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/expand/scope.hpp"
#include "core/expr/template.hpp"
#include "core/value/value.hpp"

namespace {

using namespace zu::core;

constexpr std::size_t kTemplates = 100000;

// The seed is fixed and std::mt19937 has a specified sequence, so every run parses the same
// 100,000 texts in the same order and its times can be compared with another run's.
std::vector<std::string> make_templates() {
  static const char* kShapes[] = {
      "A plain prompt with no placeholder at all, just some words about the picture.",
      "${{ inputs.subject }}",
      "A ${{ tone }} portrait of ${{ inputs.subject }} in ${{ vars.style ?? 'oil' }}, ${{ inputs.size }}px",
      "${{ len(inputs.tags) > 2 && contains(inputs.tags, 'night') }}",
      "Tags: ${{ join(inputs.tags, ', ') }}; largest ${{ max(inputs.sizes) }}, smallest ${{ "
      "min(inputs.sizes) }}",
      "${{ lookup(vars.table, inputs.key).width * 2 + 1 }} by ${{ -inputs.size / 4 }}",
      "${{ concat(inputs.subject, ' and ', tone) }} — ${{ stem('dir/photo.final.png') }} #${{ "
      "inputs.tags[-1] }}",
      "${{ vars.missing_name ?? vars.table.large.width ?? 0 }}",
  };
  std::mt19937 rng(11);
  std::vector<std::string> out;
  out.reserve(kTemplates);
  for (std::size_t k = 0; k < kTemplates; ++k) {
    std::string t = kShapes[rng() % std::size(kShapes)];
    // The suffix also leaves literal text behind each placeholder: the second shape becomes "${{
    // inputs.subject }} (7)", so no text here is a lone placeholder.
    t += " (" + std::to_string(k) + ")";  // every text differs, as real workflows do
    out.push_back(std::move(t));
  }
  return out;
}

void BM_ParseAndRenderTemplates(benchmark::State& state) {
  const auto templates = make_templates();
  ValueObject inputs;
  inputs.emplace("subject", "a red fox");
  inputs.emplace("size", 1024);
  inputs.emplace("key", "large");
  ValueList tags;
  for (const char* t : {"fox", "forest", "night", "moody"}) tags.emplace_back(t);
  inputs.emplace("tags", Value(std::move(tags)));
  ValueList sizes;
  for (int s : {256, 512, 1024, 2048}) sizes.emplace_back(s);
  inputs.emplace("sizes", Value(std::move(sizes)));
  ValueObject large;
  large.emplace("width", 1536);
  ValueObject table;
  table.emplace("large", Value(std::move(large)));
  ValueObject vars_object;
  vars_object.emplace("tone", "warm");
  vars_object.emplace("table", Value(std::move(table)));
  const Value vars(std::move(vars_object));

  // Failures are only counted inside the loop and reported once after it, so one bad template
  // doesn't cut a pass short.
  std::size_t failures = 0;
  for (auto _ : state) {
    PromptScope scope(vars, inputs);
    for (const std::string& text : templates) {
      auto tmpl = parse_template(text);
      if (!tmpl) {
        ++failures;
        continue;
      }
      // Parsing succeeded but gave no template, which is the plain text case: there is nothing to
      // render and the text stands as it is.
      if (!*tmpl) {
        benchmark::DoNotOptimize(text.data());
        continue;
      }
      auto value = render_template(**tmpl, scope);
      if (!value) ++failures;
      benchmark::DoNotOptimize(value);
    }
  }
  if (failures != 0) state.SkipWithError("a template failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * templates.size()));
  // kIsRate divides the count by the measured time and kInvert turns that over into seconds per
  // template: 1,000,000 templates in 2 s are 500,000 a second, shown as 2 us.
  state.counters["time_per_template"] =
      benchmark::Counter(static_cast<double>(state.iterations() * templates.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseAndRenderTemplates)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
