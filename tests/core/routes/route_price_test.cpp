/*
 * Checks how a route's price and a request's settings become a low-to-high cost in micro-dollars.
 * route_of reads one YAML entry through the real entry reader, and request turns JSON text into a
 * Value. route_units_price finds the tier and the length in that request by itself, while
 * route_call_price is handed the units directly. units_past_max reports which request member
 * carries a length beyond the route's limit.
 */
#include "core/routes/route_price.hpp"

#include <gtest/gtest.h>

#include "core/routes/route_reader.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core {
namespace {

// Goes through read_route_entry alone, with no schema check. A refused entry records a failure and
// yields a default Route, so the test carries on and its price checks fail too.
Route route_of(std::string_view entry_yaml) {
  auto doc = load_yaml(entry_yaml, "test");
  EXPECT_TRUE(doc);
  auto route = read_route_entry(*doc, "r");
  EXPECT_TRUE(route) << (route ? "" : route.error());
  return route ? std::move(*route) : Route();
}

Value request(std::string_view json) {
  auto parsed = parse_json(json);
  EXPECT_TRUE(parsed) << json;
  return value_from_json(parsed ? *parsed : JsonValue());
}

// low and high are micro-dollars: 500'000 is half a US dollar.
struct PriceCase {
  std::string_view request;
  std::int64_t low, high;
};

void expect_prices(const Route& route, std::initializer_list<PriceCase> cases) {
  for (const auto& c : cases) {
    const PriceRange price = route_units_price(route, request(c.request));
    EXPECT_EQ(price.low.micros, c.low) << c.request;
    EXPECT_EQ(price.high.micros, c.high) << c.request;
  }
}

TEST(RouteUnitsPrice, PerSecondWithTiers) {
  const Route video = route_of(R"(capability: video.generate
route: v@p
price: {low_usd: 0.05, high_usd: 0.2, unit: second, max_units: 30, by: resolution,
        tiers: {720p: {low_usd: 0.1, high_usd: 0.2}, 480p: {low_usd: 0.05, high_usd: 0.05}}})");
  expect_prices(video, {
                           {R"({"duration": 5, "resolution": "720p"})", 500'000, 1'000'000},
                           {R"({"resolution": "720p"})", 0, 6'000'000},
                           // Only the high end is capped at max_units.
                           {R"({"duration": 40})", 2'000'000, 6'000'000},
                           {R"({"duration": 2.5, "resolution": "480p"})", 125'000, 125'000},
                           // An unknown tier, or a setting that is not text, prices at the whole range.
                           {R"({"duration": 10, "resolution": "8k"})", 500'000, 2'000'000},
                           {R"({"duration": 10, "resolution": 720})", 500'000, 2'000'000},
                           // A duration that is not a number falls through to duration_s; a negative one does not.
                           {R"({"duration": "5", "duration_s": 4})", 200'000, 800'000},
                           {R"({"duration_s": 4})", 200'000, 800'000},
                           {R"({"duration": -1, "duration_s": 4})", 0, 6'000'000},
                           {R"({"duration": 0})", 0, 0},
                       });
}

// At 1080p, 40 seconds would put the low end at 40 x 0.2 = 8 dollars, above the high end capped at
// 30 x 0.2 = 6, so the low end comes down to 6 as well.
TEST(RouteUnitsPrice, PastMaxUnitsTheLowEndNeverPassesTheHigh) {
  const Route video = route_of(R"(capability: video.generate
route: v@p
price: {low_usd: 0.05, high_usd: 0.2, unit: second, max_units: 30, by: resolution,
        tiers: {1080p: {low_usd: 0.2, high_usd: 0.2}}})");
  expect_prices(video, {
                           {R"({"duration": 40, "resolution": "1080p"})", 6'000'000, 6'000'000},
                           {R"({"duration": 30, "resolution": "1080p"})", 6'000'000, 6'000'000},
                       });
  // max_units counts single characters although the price is per thousand, so the 3 characters of
  // abc are past a limit of 2.5.
  const Route speech = route_of(R"(capability: speech.generate
route: s@p
price: {low_usd: 0.001, high_usd: 0.05, unit: 1k_chars, max_units: 2.5})");
  // An empty member means the request is within the limit or gives no length; exactly 30 seconds
  // is still within it.
  struct Case {
    Route route;
    std::string_view request;
    std::optional<std::string_view> member;
    std::string units;
  } cases[] = {
      {video, R"({"duration": 40})", "duration", "40"},
      {video, R"({"duration_s": 30.5})", "duration_s", "30.5"},
      {video, R"({"duration": 30})", std::nullopt, ""},
      {video, R"({})", std::nullopt, ""},
      {speech, R"({"text": "abc"})", "text", "3"},
      {speech, R"({"max_chars": 2})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto past = units_past_max(c.route, request(c.request));
    ASSERT_EQ(past.has_value(), c.member.has_value()) << c.request;
    if (!past) continue;
    EXPECT_EQ(past->member, *c.member) << c.request;
    EXPECT_EQ(decimal_text(past->units), c.units) << c.request;
  }
  // A DecimalAmount is its mantissa divided by ten to the power of its scale. Trailing zeros are
  // dropped, so -1200 over 100 prints as -12.
  EXPECT_EQ(decimal_text(*speech.price.max_units), "2.5");
  EXPECT_EQ(decimal_text(DecimalAmount{5, 3}), "0.005");
  EXPECT_EQ(decimal_text(DecimalAmount{-1200, 2}), "-12");
}

TEST(RouteUnitsPrice, PerThousandCharactersCountsCharacters) {
  const Route speech = route_of(R"(capability: speech.generate
route: s@p
price: {low_usd: 0.001, high_usd: 0.05, unit: 1k_chars, max_units: 5000})");
  std::string text;
  // That makes 1500 characters, priced from 1.5 x 0.001 dollars = 1'500 micro-dollars. Counting
  // the 3000 bytes would double it.
  for (int i = 0; i < 500; ++i) text += "a\xc3\xa9\xe2\x82\xac";  // a, é, €: 3 characters, 6 bytes
  expect_prices(speech, {
                            {R"({"text": ")" + text + R"("})", 1'500, 75'000},
                            {R"({"text": 3, "max_chars": 2000})", 2'000, 100'000},
                            {R"({"max_chars": 9000})", 9'000, 250'000},
                            {R"({"max_chars": -5})", 0, 250'000},
                            {R"({})", 0, 250'000},
                        });
}

// With no unit the price is per call, so a duration changes nothing, and a size that is absent or
// has no tier gives the whole range.
TEST(RouteUnitsPrice, PerCallTiers) {
  const Route image = route_of(R"(capability: image.generate
route: i@p
price: {low_usd: 0.09, high_usd: 0.7, by: size, tiers: {1024x1024: {low_usd: 0.21, high_usd: 0.29}}})");
  expect_prices(image, {
                           {R"({"size": "1024x1024"})", 210'000, 290'000},
                           {R"({"size": "9x9"})", 90'000, 700'000},
                           {R"({})", 90'000, 700'000},
                           {R"({"duration": 30})", 90'000, 700'000},
                       });
}

TEST(RouteCallPrice, RoundingAndWorstCases) {
  Route route = route_of("capability: c\nroute: m@p\nprice: {low_usd: 0.000001, high_usd: 0.000003, unit: second, max_units: 1}");
  // One micro-dollar times half a unit ties to even, down to 0; three times a half is 1.5, up to 2.
  const PriceRange half = route_call_price(route, std::nullopt, DecimalAmount{5, 1});
  EXPECT_EQ(half.low.micros, 0);
  EXPECT_EQ(half.high.micros, 2);
  // Cleared by hand because the reader refuses a length-priced route without max_units. With
  // neither units nor a limit both ends are 0; with 7 units and no limit the high end is 7 x 3 =
  // 21.
  route.price.max_units.reset();
  EXPECT_EQ(route_call_price(route, std::nullopt, std::nullopt), (PriceRange{Usd{0}, Usd{0}}));
  EXPECT_EQ(route_call_price(route, std::nullopt, DecimalAmount{7, 0}), (PriceRange{Usd{7}, Usd{21}}));
}

}  // namespace
}  // namespace zu::core
