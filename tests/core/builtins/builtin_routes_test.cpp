/*
 * Pins the built-in route table by rendering its routes as lines of text and comparing them, in
 * table order, with rows written out here. The tests of its content share one copy, read on first
 * use by table(). Three of them use the same numbering from 1, so adding or moving a route shifts
 * the numbers in all three. Others check rules instead of values: features come from their
 * capability's vocabulary, and tiers lie inside the route's price range. The rest cover the price
 * of given arguments, the refusal messages, and that each read builds its own table.
 */
#include "core/builtins/builtin_routes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/builtins/vocabulary.hpp"
#include "core/routes/route_price.hpp"

namespace zu::core {
namespace {

// A contract in the route table's notation: member names bare, texts in double quotes.
std::string notation(const JsonValue& v) {
  // The quotes keep a text apart from a number: adapter_behavior "1" and adapter_behavior 1 are
  // different contracts. Quotes inside a text are not escaped.
  if (v.is_text()) return "\"" + v.as_text() + "\"";
  if (v.is_list()) {
    std::vector<std::string> items;
    for (const auto& item : v.as_list()) items.push_back(notation(item));
    return fmt::format("[{}]", fmt::join(items, ", "));
  }
  // Members are written in the order in which the object yields them, so the expected contracts
  // fix that order as well.
  if (v.is_object()) {
    std::vector<std::string> members;
    for (const auto& [k, m] : v.as_object()) members.push_back(k + ": " + notation(m));
    // Doubled braces are literal ones in a fmt pattern, so a single member a with the value 1
    // comes out as {a: 1}.
    return fmt::format("{{{}}}", fmt::join(members, ", "));
  }
  // What is left is numbers, booleans and null, which read the same in plain JSON.
  return compact_json(v);
}

// An absent limit leaves its column empty, while a limit of zero would show as 0, so the two
// cannot be confused in a row.
std::string optional_count(const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : ""; }

const RouteTable& table() {
  // Read once, by whichever test asks first. If the read fails, that test records the error and
  // the table stays empty, so the size checks of the later tests fail too instead of working on
  // half a table.
  static const RouteTable t = [] {
    auto read = builtin_route_table();
    EXPECT_TRUE(read) << read.error();
    return read ? std::move(*read) : RouteTable();
  }();
  return t;
}

TEST(BuiltinRouteTable, TwentySevenRoutesInOrder) {
  // The columns are number, capability, route, price range in dollars, unit and tiers,
  // concurrency, requests per minute, and the largest number of input pictures. Row 5, for
  // example, has tiers by size, no concurrency limit, 150 requests per minute and up to 16
  // pictures.
  const std::string_view expected[] = {
      R"(1 | agent.turn | openai/gpt-5.6-sol@nq | 0.003 to 0.1 |  |  |  | )",
      R"(2 | agent.turn | openai/gpt-5.6-sol@openrouter | 0.003 to 0.1 |  |  |  | )",
      R"(3 | agent.turn | openai/gpt-6-astra@nq | 0.01 to 1.5 |  | 1 |  | )",
      R"(4 | agent.turn | openai/gpt-6-astra@openrouter | 0.01 to 1.5 |  | 1 |  | )",
      R"(5 | image.edit | gpt-image-2.5-sunburst@openai | 0.09 to 0.85 | tiers by size |  | 150 | 16)",
      R"(6 | image.edit | imagegen@codex | 0 to 0 |  | 3 |  | 5)",
      R"(7 | image.edit | openai/gpt-image-2.5-sunburst@nq | 0.09 to 0.85 | tiers by size | 1 |  | )",
      R"(8 | image.edit | openai/gpt-image-2.5-sunburst@openrouter | 0.13 to 0.85 | tiers by size |  | 150 | 16)",
      R"(9 | image.edit | openai/gpt-image-2.5/sunburst@fal | 0.09 to 0.85 | tiers by size |  |  | 16)",
      R"(10 | image.generate | gpt-image-2.5-sunburst@openai | 0.09 to 0.7 | tiers by size |  | 150 | )",
      R"(11 | image.generate | imagegen@codex | 0 to 0 |  | 3 |  | 5)",
      R"(12 | image.generate | openai/gpt-image-2.5-sunburst@nq | 0.09 to 0.7 | tiers by size | 1 |  | )",
      R"(13 | image.generate | openai/gpt-image-2.5-sunburst@openrouter | 0.13 to 0.7 | tiers by size |  | 150 | )",
      R"(14 | image.generate | openai/gpt-image-2.5/sunburst@fal | 0.09 to 0.7 | tiers by size |  |  | )",
      R"(15 | mesh.generate | P2-20260801@tripo | 1.2 to 2.5 |  | 1 |  | )",
      R"(16 | mesh.generate | tripo/p2@nq | 1.2 to 2.5 |  | 1 |  | )",
      R"(17 | mesh.rig | tripo/rig-v1.0@nq | 0.25 to 0.5 |  | 1 |  | )",
      R"(18 | mesh.rig | v1.0-20240301@tripo | 0.25 to 0.5 |  | 1 |  | )",
      R"(19 | music.generate | google/lyria-3-pro-preview@openrouter | 0.05 to 0.5 |  |  |  | )",
      R"(20 | sound.generate | eleven_text_to_sound_v2@elevenlabs | 0.001 to 0.1 |  |  |  | )",
      R"(21 | speech.generate | eleven_v3@elevenlabs | 0.001 to 0.05 |  |  |  | )",
      R"(22 | structured.generate | openai/gpt-5.6-sol@nq | 0.02 to 0.6 |  | 4 |  | )",
      R"(23 | structured.generate | openai/gpt-5.6-sol@openrouter | 0.02 to 0.6 |  | 4 |  | )",
      R"(24 | structured.generate | openai/gpt-6-astra@nq | 0.05 to 1.5 |  | 4 |  | )",
      R"(25 | structured.generate | openai/gpt-6-astra@openrouter | 0.05 to 1.5 |  | 4 |  | )",
      R"(26 | video.generate | alibaba/wan-3.0@nq | 0.05 to 0.2 | per second, max_units 30; tiers by resolution | 1 |  | )",
      R"(27 | video.generate | google/gemini-omni-flash/v1.1/image-to-video@fal | 0.03 to 0.375 | per second, max_units 10; tiers by resolution | 1 |  | )",
  };
  // Must stop the test here, since the loop indexes expected by position and a longer table would
  // read past its end.
  ASSERT_EQ(table().size(), std::size(expected));
  std::size_t i = 0;
  for (const auto& [key, r] : table()) {
    std::vector<std::string> unit;
    // A price per second has to carry max_units, as it is read here without a check. Row 26 shows
    // both parts of the column: the cap of 30, then the tiers by resolution.
    if (r.price.unit == PriceUnit::Second)
      unit.push_back(fmt::format("per second, max_units {}", static_cast<long long>(r.price.max_units->mantissa)));
    // The row has no words for this unit, so a route that used it would look like one priced per
    // call. Ruling it out keeps the empty column unambiguous.
    EXPECT_NE(r.price.unit, PriceUnit::ThousandChars);
    if (r.price.by) unit.push_back("tiers by " + *r.price.by);
    const std::string row = fmt::format("{} | {} | {} | {} to {} | {} | {} | {} | {}", i + 1, r.capability,
                                        format_route(r), usd_display(r.price.low), usd_display(r.price.high),
                                        fmt::join(unit, "; "), optional_count(r.concurrency),
                                        optional_count(r.requests_per_minute), optional_count(r.max_input_pictures));
    EXPECT_EQ(row, expected[i]);
    // The table is searched by its key while the row above is built from the route, so the two
    // have to agree on the route's name.
    EXPECT_EQ(key.route, format_route(r));
    ++i;
  }
}

TEST(BuiltinRouteTable, FeaturesAndContracts) {
  // The columns are number, features and contract, numbered as in the test before. Features are
  // joined in the order the route holds them, so a change of order fails as well.
  const std::string_view expected[] = {
      R"(1 | image_input, tool_use | {adapter: "nq-tool-loop", adapter_behavior: 1})",
      R"(2 | image_input, tool_use | {adapter: "openrouter-tool-loop", adapter_behavior: 1})",
      R"(3 | image_input, tool_use | {adapter: "nq-tool-loop", adapter_behavior: 1, image_detail: "high", reasoning_effort: "high"})",
      R"(4 | image_input, tool_use | {adapter: "openrouter-tool-loop", adapter_behavior: 1, request_policy: {provider: {require_parameters: true, only: ["openai"], allow_fallbacks: false}, reasoning: {effort: "high"}, image_detail: "high"}})",
      R"(5 | alpha, authored_prompt_passthrough, auto_background, custom_exact_size, exact_size, flexible_size, image_input, jpeg_output, mask, maximum_quality, opaque_background, png_output, webp_output | {adapter: "zu-openai-image-v1", adapter_behavior: "1"})",
      R"(6 | alpha, auto_background, flexible_size, image_input, opaque_background, png_output | {adapter: "zu-codex-image-v1", adapter_behavior: "2"})",
      R"(7 | alpha, authored_prompt_passthrough, auto_background, custom_exact_size, exact_size, flexible_size, image_input, maximum_quality, opaque_background, png_output | {adapter: "nq-image", adapter_behavior: "1", quality: "max"})",
      R"(8 | authored_prompt_passthrough, auto_background, exact_size, flexible_size, hosted_url_reference_input, image_input, maximum_quality, opaque_background, png_output | {adapter: "zu-openrouter-image-v1", adapter_behavior: "3"})",
      R"(9 | alpha, authored_prompt_passthrough, auto_background, custom_exact_size, exact_size, flexible_size, hosted_url_reference_input, image_input, jpeg_output, mask, maximum_quality, opaque_background, png_output, webp_output | {adapter: "zu-fal-image-v1", adapter_behavior: "1"})",
      R"(10 | alpha, authored_prompt_passthrough, auto_background, custom_exact_size, exact_size, flexible_size, jpeg_output, maximum_quality, opaque_background, png_output, text_to_image, webp_output | {adapter: "zu-openai-image-v1", adapter_behavior: "1"})",
      R"(11 | alpha, auto_background, flexible_size, image_input, opaque_background, png_output, text_to_image | {adapter: "zu-codex-image-v1", adapter_behavior: "2"})",
      R"(12 | alpha, authored_prompt_passthrough, auto_background, custom_exact_size, exact_size, flexible_size, maximum_quality, opaque_background, png_output, text_to_image | {adapter: "nq-image", adapter_behavior: "1", quality: "max"})",
      R"(13 | authored_prompt_passthrough, auto_background, exact_size, flexible_size, maximum_quality, opaque_background, png_output, text_to_image | {adapter: "zu-openrouter-image-v1", adapter_behavior: "3"})",
      R"(14 | alpha, authored_prompt_passthrough, auto_background, custom_exact_size, exact_size, flexible_size, jpeg_output, maximum_quality, opaque_background, png_output, text_to_image, webp_output | {adapter: "zu-fal-image-v1", adapter_behavior: "1"})",
      R"(15 | multiview, pbr, quad, textured_mesh | {adapter: "tripo-multiview", adapter_behavior: 1})",
      R"(16 | multiview, pbr, textured_mesh | {adapter: "nq-mesh", adapter_behavior: 1, endpoint: "three-d.tripo.p2.multiview"})",
      R"(17 | biped, glb_input, rig_check | {adapter: "nq-rig", adapter_behavior: 1, check_endpoint: "three-d.tripo.rig-check", endpoint: "three-d.tripo.rig-v1.0.mesh"})",
      R"(18 | biped, glb_input, rig_check | {adapter: "tripo-rig", adapter_behavior: 1})",
      R"(19 | none | {adapter: "openrouter-music", adapter_behavior: 1})",
      R"(20 | exact_duration | {adapter: "elevenlabs-sound-effect", adapter_behavior: 1})",
      R"(21 | audio_tags, stability | {adapter: "elevenlabs-speech", adapter_behavior: 1})",
      R"(22 | image_input, structured_output | {adapter: "nq-structured", adapter_behavior: 1})",
      R"(23 | image_input, structured_output | {adapter: "openrouter-structured", adapter_behavior: 1})",
      R"(24 | image_input, structured_output | {adapter: "nq-structured", adapter_behavior: 1, image_detail: "high", pictures: "unchanged", reasoning_effort: "high"})",
      R"(25 | image_input, structured_output | {adapter: "openrouter-structured", adapter_behavior: 1, request_policy: {provider: {require_parameters: true, only: ["openai"], allow_fallbacks: false}, reasoning: {effort: "high"}, image_detail: "high"}, pictures: "unchanged"})",
      R"(26 | none | {adapter: "nq-video", adapter_behavior: 1})",
      R"(27 | first_last_frame | {adapter: "fal-queue", adapter_behavior: 1})",
  };
  ASSERT_EQ(table().size(), std::size(expected));
  std::size_t i = 0;
  for (const auto& [key, r] : table()) {
    // An empty list is written as a word, so that a route without features is stated in its row
    // and not left blank.
    const std::string features =
        r.features.empty() ? std::string("none") : fmt::format("{}", fmt::join(r.features, ", "));
    EXPECT_EQ(fmt::format("{} | {} | {}", i + 1, features, notation(r.contract)), expected[i]);
    ++i;
  }
  // adapter_behavior is a number in some contracts and a text in others.
  EXPECT_TRUE(table().find("agent.turn", "openai/gpt-5.6-sol@nq")->contract.find("adapter_behavior")->is_u64());
  EXPECT_TRUE(table().find("image.edit", "imagegen@codex")->contract.find("adapter_behavior")->is_text());
}

TEST(BuiltinRouteTable, Tiers) {
  struct Group {
    // Numbers count from 1, as in the rows of the first test.
    std::vector<int> routes;
    std::string_view tiers;  // "name low high" in document order, joined with "; "
  };
  // Routes with identical tiers share a group. The edit groups have the lows of the matching
  // generate groups and highs that are 0.14 greater: 1024x1024 is 0.21 to 0.43 for an edit and
  // 0.21 to 0.29 for a generation. The names run in text order, not by size, so 1080p comes before
  // 480p.
  const Group groups[] = {
      {{5, 7, 9}, "1024x1024 0.21 0.43; 1024x1536 0.16 0.38; 1152x1024 0.19 0.41; 1152x2496 0.14 0.36; 1536x1024 0.16 0.38; 1536x1536 0.3 0.52; 1712x2560 0.28 0.5; 2064x1008 0.13 0.35; 2464x3328 0.52 0.74; 2496x1152 0.14 0.36; 2560x1440 0.22 0.44; 2560x1712 0.28 0.5; 2880x960 0.1 0.32"},
      {{8}, "1024x1024 0.21 0.64; 1152x2496 0.14 0.51; 1712x2560 0.28 0.79; 2064x1008 0.13 0.48; 2496x1152 0.14 0.51; 2560x1440 0.22 0.66; 2560x1712 0.28 0.79"},
      {{10, 12, 14}, "1024x1024 0.21 0.29; 1024x1536 0.16 0.24; 1152x1024 0.19 0.27; 1152x2496 0.14 0.22; 1536x1024 0.16 0.24; 1536x1536 0.3 0.38; 1712x2560 0.28 0.36; 2064x1008 0.13 0.21; 2464x3328 0.52 0.6; 2496x1152 0.14 0.22; 2560x1440 0.22 0.3; 2560x1712 0.28 0.36; 2880x960 0.1 0.18"},
      {{13}, "1024x1024 0.21 0.5; 1152x2496 0.14 0.37; 1712x2560 0.28 0.65; 2064x1008 0.13 0.34; 2496x1152 0.14 0.37; 2560x1440 0.22 0.52; 2560x1712 0.28 0.65"},
      {{26}, "1080p 0.2 0.2; 480p 0.05 0.05; 720p 0.1 0.2"},
      {{27}, "1080p 0.15 0.1875; 360p 0.03 0.0375; 4k 0.3 0.375; 720p 0.1 0.125"},
  };
  // The pointers lead into the static table, which is not changed after it is read, so they stay
  // valid.
  std::vector<const Route*> by_number;
  for (const auto& [key, r] : table()) by_number.push_back(&r);
  std::size_t tiered = 0;
  for (const Group& g : groups) {
    for (int n : g.routes) {
      // The use of at() makes a table that is too short throw instead of reading outside the
      // vector.
      const Route& r = *by_number.at(n - 1);
      std::vector<std::string> rows;
      for (const auto& [name, tier] : r.price.tiers)
        rows.push_back(fmt::format("{} {} {}", name, usd_display(tier.low), usd_display(tier.high)));
      EXPECT_EQ(fmt::format("{}", fmt::join(rows, "; ")), g.tiers) << "route " << n;
      ++tiered;
    }
  }
  // The groups name ten routes. Equal counts mean that no route outside them has tiers, which the
  // loop above cannot see.
  std::size_t with_tiers = 0;
  for (const Route* r : by_number) with_tiers += !r->price.tiers.empty();
  EXPECT_EQ(with_tiers, tiered);
}

// The check goes one way: each feature of a route must be in the vocabulary, but a vocabulary may
// hold features that no route offers.
TEST(BuiltinRouteTable, EveryFeatureBelongsToItsCapabilitysVocabulary) {
  const Vocabulary& vocabulary = feature_vocabulary();
  for (const auto& [key, r] : table()) {
    // A capability outside the vocabulary gives null, so the test has to stop before the list is
    // searched.
    const auto* known = features_of(vocabulary, r.capability);
    ASSERT_TRUE(known) << r.capability;
    for (const auto& f : r.features)
      EXPECT_NE(std::find(known->begin(), known->end(), f), known->end()) << format_route(r) << ": " << f;
  }
}

TEST(BuiltinRouteTable, EveryPriceIsARangeAndEveryTierLiesInsideIt) {
  for (const auto& [key, r] : table()) {
    // Zero is allowed, and the routes priced 0 to 0 depend on it.
    EXPECT_LE(Usd{0}, r.price.low) << key.route;
    EXPECT_LE(r.price.low, r.price.high) << key.route;
    // The argument that picks a tier and the tiers themselves come together: either without the
    // other would leave a tier that cannot be chosen, or a choice with nothing to choose from.
    EXPECT_EQ(r.price.by.has_value(), !r.price.tiers.empty()) << key.route;
    // Tiers need not reach the ends of the range. Route 5 runs from 0.09 to 0.85, while its tiers
    // span 0.1 to 0.74.
    for (const auto& [name, tier] : r.price.tiers) {
      EXPECT_LE(r.price.low, tier.low) << key.route << " " << name;
      EXPECT_LE(tier.low, tier.high) << key.route << " " << name;
      EXPECT_LE(tier.high, r.price.high) << key.route << " " << name;
    }
  }
}

TEST(BuiltinRouteTable, PricesPerSecondAndPerTier) {
  const Route* wan = table().find("video.generate", "alibaba/wan-3.0@nq");
  ASSERT_TRUE(wan);
  // Usd counts millionths of a dollar, so Usd{500'000} is 0.50.
  const auto price = [&](const Route& r, std::string_view json) {
    return route_units_price(r, value_from_json(*parse_json(json)));
  };
  // Five seconds in the 720p tier, at 0.1 to 0.2 each, cost 0.50 to 1.00.
  EXPECT_EQ(price(*wan, R"({"duration": 5, "resolution": "720p"})"), (PriceRange{Usd{500'000}, Usd{1'000'000}}));
  // With no duration the low falls to zero and the high takes the cap: 30 units at 0.2 make 6.00.
  EXPECT_EQ(price(*wan, R"({"resolution": "720p"})"), (PriceRange{Usd{0}, Usd{6'000'000}}));
  // With no resolution the route's own range of 0.05 to 0.2 applies. The low is 40 times 0.05, or
  // 2.00, while the high stops at 30 units of 0.2, or 6.00, and not at the 8.00 that 40 units
  // would make.
  EXPECT_EQ(price(*wan, R"({"duration": 40})"), (PriceRange{Usd{2'000'000}, Usd{6'000'000}}));
  const Route* image = table().find("image.generate", "gpt-image-2.5-sunburst@openai");
  ASSERT_TRUE(image);
  // This price is not per second, so the tier's range is the answer as it stands.
  EXPECT_EQ(price(*image, R"({"size": "1536x1536"})"), (PriceRange{Usd{300'000}, Usd{380'000}}));
  // A size with no tier gets the whole range of the route, 0.09 to 0.7, and is not refused.
  EXPECT_EQ(price(*image, R"({"size": "640x480"})"), (PriceRange{Usd{90'000}, Usd{700'000}}));
}

TEST(RouteTableFromText, RefusalsCarryTheName) {
  // The list is left open, so the text fails as YAML before any route is read. Such an error
  // carries the name twice, while the errors about content below carry it once.
  const auto yaml = route_table_from_text("zu: routes/v1\nroutes: [\n", "the built-in route table");
  ASSERT_FALSE(yaml);
  EXPECT_TRUE(yaml.error().starts_with("the built-in route table: the built-in route table:")) << yaml.error();
  // The text is good YAML but its low of 2 is above its high of 1. The message leads to the price
  // of the first route, counted from 0.
  EXPECT_EQ(route_table_from_text("zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {low_usd: 2, high_usd: 1}}]\n",
                                  "the built-in route table")
                .error(),
            "the built-in route table: routes.0.price: a price is a non-negative range, low to high");
  // With no routes member there is no path to point to, so the message speaks of the document as a
  // whole.
  EXPECT_TRUE(route_table_from_text("zu: routes/v1\n", "t").error().starts_with("t: (document): "));
}

TEST(BuiltinRouteTable, ReadAfreshEachTime) {
  auto a = builtin_route_table();
  auto b = builtin_route_table();
  ASSERT_TRUE(a && b);
  // Both tables are alive at this point, so equal addresses could only mean shared storage.
  // Callers may therefore change or move one table without touching another.
  EXPECT_NE(a->begin()->second.model.data(), b->begin()->second.model.data());
  // Agrees with row 18 of the first test, which has a concurrency of 1.
  EXPECT_EQ(find_route_entry(*a, "mesh.rig", "v1.0-20240301@tripo").value()->concurrency, 1u);
}

}  // namespace
}  // namespace zu::core
