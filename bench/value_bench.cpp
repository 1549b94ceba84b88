// Evaluation values and text helpers over a generated document: JSON conversion both ways, identity
// digests, and quoting of long mixed texts.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/json/json.hpp"
#include "core/text/text.hpp"
#include "core/value/identity.hpp"
#include "core/value/value.hpp"

namespace {

using namespace zu::core;

// The fixed seed gives the same document in each run, so timings stay comparable. The records mix
// integers, floats, strings, lists, booleans, nulls and a nested object; dividing by 7.0 mostly
// gives floats without a short decimal form, and the third tag runs from -25 to 24.
JsonValue make_document() {
  std::mt19937_64 rng(7);
  JsonList records;
  for (int r = 0; r < 5000; ++r) {
    JsonObject o;
    o.emplace("id", r);
    o.emplace("name", "record-" + std::to_string(rng() % 100000));
    o.emplace("score", JsonValue::float_unchecked(static_cast<double>(rng() % 100000) / 7.0));
    o.emplace("tags", JsonList{"a", "b", static_cast<std::int64_t>(rng() % 50) - 25});
    JsonObject inner;
    inner.emplace("ok", (rng() & 1) != 0);
    inner.emplace("note", nullptr);
    o.emplace("inner", std::move(inner));
    records.push_back(std::move(o));
  }
  return records;
}

// Of the 20,000 pieces, 2,000 carry multi-byte characters, a tab and both kinds of quote; the
// other 18,000 are plain ASCII.
std::string make_text() {
  std::string t;
  for (int i = 0; i < 20000; ++i) t += (i % 10 == 0) ? "é\t中 it's \"q\" \xE2\x80\x8B " : "plain words ";
  return t;
}

void BM_ValueFromJson(benchmark::State& state) {
  const JsonValue doc = make_document();
  for (auto _ : state) benchmark::DoNotOptimize(value_from_json(doc));
}
BENCHMARK(BM_ValueFromJson)->Unit(benchmark::kMillisecond);

void BM_ValueToJson(benchmark::State& state) {
  // The document is built and converted once, outside the loop, so the timing covers only the way
  // back to JSON.
  const Value v = value_from_json(make_document());
  for (auto _ : state) benchmark::DoNotOptimize(value_to_json(v, true));
}
BENCHMARK(BM_ValueToJson)->Unit(benchmark::kMillisecond);

void BM_CallIdentity(benchmark::State& state) {
  const Value v = value_from_json(make_document());
  for (auto _ : state) benchmark::DoNotOptimize(call_identity("op", {v}));
}
BENCHMARK(BM_CallIdentity)->Unit(benchmark::kMillisecond);

void BM_Quote(benchmark::State& state) {
  const std::string t = make_text();
  for (auto _ : state) benchmark::DoNotOptimize(quote(t));
  // The rate is based on the input's bytes, not on the length of the quoted result.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_Quote);

}  // namespace

BENCHMARK_MAIN();
