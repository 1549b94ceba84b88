// The carried documents of the node catalog and route table: reading them, and the lookups and prices
// planning makes once per step instance.

#include <benchmark/benchmark.h>

#include "core/builtins/builtin_routes.hpp"
#include "core/builtins/catalog.hpp"
#include "core/routes/route_price.hpp"

namespace zu::core {
// Defined in another translation unit; the name and namespace here must match that definition or
// the link fails.
extern const std::string_view kCatalogText;
}

namespace {

using namespace zu::core;

void BM_BuiltinRouteTable(benchmark::State& state) {
  for (auto _ : state) {
    auto table = builtin_route_table();
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_BuiltinRouteTable);

void BM_CatalogFromText(benchmark::State& state) {
  for (auto _ : state) {
    auto catalog = catalog_from_text(kCatalogText);
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(BM_CatalogFromText);

void BM_FindRouteEntry(benchmark::State& state) {
  // Unwrapped once, outside the loop, so the timing covers the lookup alone and not the building
  // of the table.
  const RouteTable table = *builtin_route_table();
  for (auto _ : state) {
    auto found = find_route_entry(table, "video.generate", "alibaba/wan-3.0@nq");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindRouteEntry);

void BM_RouteUnitsPrice(benchmark::State& state) {
  const RouteTable table = *builtin_route_table();
  // The first star unwraps the lookup's result, the second reaches the entry. `route` is only a
  // reference, so `table` stays alive beside it through the loop.
  const Route& route = **find_route_entry(table, "video.generate", "alibaba/wan-3.0@nq");
  ValueObject request;
  request.insert_or_assign("duration", Value(5.5));
  request.insert_or_assign("resolution", Value("720p"));
  // The request is built and moved in before the loop, so each iteration prices the same value and
  // pays nothing for making it.
  const Value with(std::move(request));
  for (auto _ : state) {
    auto price = route_units_price(route, with);
    benchmark::DoNotOptimize(price);
  }
}
BENCHMARK(BM_RouteUnitsPrice);

}  // namespace

BENCHMARK_MAIN();
