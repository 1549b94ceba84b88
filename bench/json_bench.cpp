// Strict parsing and canonical text beside nlohmann-json on the same generated document.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "core/json/json.hpp"

namespace {

using zu::core::JsonValue;

// A document of several MB: wide records with nested objects, escaped texts, integers and floats,
// and a few deep chains.
std::string make_document() {
  // The fixed seed gives every benchmark in the process the same kind of text. The draws below
  // share one chain of `+`, whose operand order C++ leaves open, so another compiler may hand the
  // same numbers to different fields.
  std::mt19937_64 rng(42);
  auto word = [&](int n) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz";
    std::string w;
    for (int i = 0; i < n; ++i) w += letters[rng() % 26];
    return w;
  };
  std::string doc = "{\"kind\":\"zu-bench-v1\",\"records\":[";
  for (int r = 0; r < 12000; ++r) {
    if (r) doc += ',';
    doc += "{\"id\":" + std::to_string(r) + ",\"name\":\"" + word(8) +
           "\",\"size\":" + std::to_string(rng() % 9007199254740992ULL) + ",\"delta\":-" +
           std::to_string(rng() % 100000) +
           ",\"score\":" + zu::core::format_number(static_cast<double>(rng() % 1000000) / 977.0) +
           ",\"ratio\":" + zu::core::format_number(static_cast<double>(rng()) / 1.7e19) +
           ",\"tiny\":" + zu::core::format_number(static_cast<double>(rng() % 1000 + 1) * 1e-9) +
           ",\"prompt\":\"" + word(20) + " \\\"quoted\\\" " + word(12) + "\\nsecond line\\t" + word(30) +
           " caf\\u00e9 \xC3\xA9t\xC3\xA9 \\ud83d\\ude00 " + word(40) + "\",\"plain\":\"" + word(60) +
           "\",\"flags\":[true,false,null],\"tags\":[\"" + word(5) + "\",\"" + word(6) + "\",\"" + word(7) +
           "\"],\"nested\":{\"z\":{\"x\":" + std::to_string(r % 7) + ",\"y\":[1,2,3,4.5]},\"a\":{\"" +
           word(4) + "\":\"" + word(10) + "\",\"m\":{}}}}";
  }
  doc += "],\"deep\":[";
  for (int d = 0; d < 100; ++d) {
    if (d) doc += ',';
    // Each pass opens an object and an array, so one chain is 400 levels deep, plus the two levels
    // around it. The second loop must run equally often to close them.
    for (int i = 0; i < 200; ++i) doc += "{\"k" + std::to_string(i % 3) + "\":[";
    doc += "0";
    for (int i = 0; i < 200; ++i) doc += "]}";
  }
  doc += "]}";
  return doc;
}

// Built once, on the first call. The benchmarks call it before their timed loops, so generation
// stays out of the figures.
const std::string& document() {
  static const std::string doc = make_document();
  return doc;
}

void BM_ZuParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // `v` dies at the end of each pass, so the time includes freeing the tree as well as building
    // it.
    auto v = zu::core::parse_json(doc);
    if (!v) {
      std::fprintf(stderr, "%s\n", v.error().message.c_str());
      std::abort();
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // `parse` throws on bad input by default, so no result check is needed here. Freeing the tree
    // is timed here too.
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_ZuCanonical(benchmark::State& state) {
  JsonValue v = *zu::core::parse_json(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = zu::core::canonical_json(v);
    // The rate counts bytes written, not bytes parsed, since the output can differ in length from
    // the source document.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_NlohmannDump(benchmark::State& state) {
  nlohmann::json v = nlohmann::json::parse(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = v.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ZuDigest(benchmark::State& state) {
  JsonValue v = *zu::core::parse_json(document());
  for (auto _ : state) benchmark::DoNotOptimize(zu::core::digest_value(v));
}

}  // namespace

BENCHMARK(BM_ZuParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZuCanonical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZuDigest)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
