// Route binding beyond what the fixture table shows: call counts of project types that declare their
// calls, types calling two capabilities, prices that saturate, and model keys in Unicode lower case.

#include <gtest/gtest.h>

#include "support.hpp"

namespace zu::core {
namespace {

using testing::PlanFixture;
using testing::routes_of;
using testing::workflow_text;

// A project type whose calls of image.generate are counted by its `count` param.
TypeSpec counted(std::optional<double> maximum) {
  // The `calls` entry built here holds the param's name, where the other tests put a plain number;
  // that string ties the call count to the step's `with:`.
  TypeSpec spec;
  spec.name = "batch";
  JsonObject count;
  count.insert_or_assign("type", "integer");
  count.insert_or_assign("minimum", 1);
  if (maximum) count.insert_or_assign("maximum", JsonValue::float_unchecked(*maximum));
  // Optional, so the `{}` case leaves count out and is expected to raise no problem.
  count.insert_or_assign("x-zu-optional", true);
  spec.params.insert_or_assign("count", std::move(count));
  spec.calls.insert_or_assign("image.generate", "count");
  return spec;
}

// A known integer is the count even when the schema refuses it as too small, as with 0. A
// fraction, text, a negative number, a value still pending or no value at all falls back to the
// schema's maximum, cut to a whole number (7.9 gives 7).
TEST(RouteBinding, CallsCountedByAParamTakeItsValueElseItsMaximum) {
  struct Case {
    std::string with;  // the step's `with:`, as YAML
    std::optional<double> maximum;
    std::uint32_t calls;
    std::string problem;  // what the plan says of a known count its schema refuses; empty for none
  };
  // A maximum of 1e12 does not fit the 32-bit count, so it is held at 4294967295. -1 and 0 break
  // the same minimum, yet -1 becomes 7 while 0 stays 0. The steps.gen reference is unknown until
  // gen has run, so it takes the maximum without a problem, but `5 / 2` is known at once and is
  // refused as a fraction.
  const std::vector<Case> cases = {
      {"{count: 3}", 7.9, 3, ""},
      {"{count: 2.5}", 7.9, 7, "setting count: expected integer, found number"},
      {"{count: -1}", 7.9, 7, "setting count: must be at least 1"},
      {"{count: three}", 7.9, 7, "setting count: expected integer, found string"},
      {"{count: '${{ steps.gen.outputs.image }}'}", 7.9, 7, ""},
      {"{count: '${{ 5 / 2 }}'}", 7.9, 7, "setting count: expected integer, found number"},
      {"{}", 1e12, 4294967295u, ""},
      {"{count: 0}", 7.9, 0, "setting count: must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with);
    PlanFixture f;
    f.set_routes({{"image.generate", "fast@test"}});
    f.lookup->add_type("./nodes/batch.py#batch", counted(c.maximum));
    // `gen` is in the workflow so that the case reading steps.gen.outputs.image names a step that
    // exists.
    f.workflow = workflow_text("zu: workflow/v1\nid: calls\ntitle: Calls\nsteps:\n"
                               "  gen: {uses: zu/image.generate@1, with: {prompt: p}}\n"
                               "  batch: {uses: ./nodes/batch.py#batch, with: " + c.with + "}\n");
    auto graph = f.expand();
    // A refused count is recorded as a problem and does not fail the expansion, so a graph is
    // expected in every case.
    ASSERT_TRUE(graph) << graph.error().message;
    if (c.problem.empty()) {
      EXPECT_TRUE(graph->expansion_problems.empty()) << graph->expansion_problems.front().message;
    } else {
      EXPECT_EQ(graph->expansion_problems, (std::vector<Problem>{{"batch.with.count", c.problem}}));
    }
    const Instance& batch = graph->instances.at("batch#1");
    ASSERT_EQ(batch.price_lines.size(), 1u);
    const PriceLine& line = batch.price_lines.front();
    EXPECT_EQ(line.calls, c.calls);
    EXPECT_EQ(line.route, "fast@test");
    // Three calls must cost Usd{1'500'000} to Usd{3'000'000}. Zero calls still have their price
    // line, with both ends at zero.
    EXPECT_EQ(line.low, Usd{500'000} * static_cast<std::int64_t>(c.calls));
    EXPECT_EQ(line.high, Usd{1'000'000} * static_cast<std::int64_t>(c.calls));
  }
}

// The step names a route in both runs, and it must show up in neither: with defaults each
// capability is priced by its own default, without them each one gets its own problem.
TEST(RouteBinding, TypesCallingTwoCapabilitiesTakeTheProjectDefaultsAndIgnoreTheStepRoute) {
  TypeSpec spec;
  spec.name = "storyboard";
  spec.calls.insert_or_assign("image.generate", 2);
  spec.calls.insert_or_assign("speech.generate", 1);
  for (const bool with_defaults : {true, false}) {
    PlanFixture f;
    if (with_defaults) f.set_routes({{"image.generate", "fast@test"}, {"speech.generate", "voice@test"}});
    f.lookup->add_type("./nodes/board.py#board", spec);
    f.workflow = workflow_text(R"(
zu: workflow/v1
id: two
title: Two
steps:
  board: {uses: ./nodes/board.py#board, route: vendor/Model-X@test}
)");
    auto graph = f.expand();
    ASSERT_TRUE(graph);
    const Instance& board = graph->instances.at("board#1");
    if (with_defaults) {
      EXPECT_TRUE(graph->expansion_problems.empty());
      ASSERT_EQ(board.price_lines.size(), 2u);
      // Two calls at fast@test's Usd{500'000} to Usd{1'000'000} each.
      EXPECT_EQ(board.price_lines[0], (PriceLine{"image.generate", "fast@test", Usd{1'000'000}, Usd{2'000'000}, 2}));
      // Priced by thousands of characters: with no text, the worst case of 5000 characters.
      EXPECT_EQ(board.price_lines[1], (PriceLine{"speech.generate", "voice@test", Usd{0}, Usd{1'000'000}, 1}));
      EXPECT_EQ(board.routes.begin()->first, "image.generate");
    } else {
      EXPECT_EQ(graph->expansion_problems,
                (std::vector<Problem>{
                    {"board.route", "no route for image.generate: set route: on the step or routes.image.generate in ve.veve"},
                    {"board.route", "no route for speech.generate: set route: on the step or routes.speech.generate in ve.veve"}}));
      EXPECT_TRUE(board.price_lines.empty());
      EXPECT_TRUE(board.routes.empty());
    }
  }
}

// 9000000000000 a call times 1000 calls is more than Usd can hold, so both ends must stop at
// Usd::max(); a wrapped product could look like a small or negative price.
TEST(RouteBinding, PricesSaturateInsteadOfWrapping) {
  PlanFixture f;
  f.routes = routes_of(R"(
zu: routes/v1
routes:
  - capability: image.generate
    route: dear@test
    price: {low_usd: 9000000000000, high_usd: 9000000000000}
    contract: {}
)");
  TypeSpec spec;
  spec.name = "many";
  spec.calls.insert_or_assign("image.generate", 1000);
  f.lookup->add_type("./nodes/many.py#many", spec);
  f.set_routes({{"image.generate", "dear@test"}});
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: dear
title: Dear
steps:
  many: {uses: ./nodes/many.py#many}
)");
  auto graph = f.expand();
  ASSERT_TRUE(graph);
  const PriceLine& line = graph->instances.at("many#1").price_lines.at(0);
  EXPECT_EQ(line.low, Usd::max());
  EXPECT_EQ(line.high, Usd::max());
}

// The model key is the route without its vendor prefix and without the part from @ on, in lower
// case, so studio/ÉCLAIR-Σ@a and éclair-σ@b both give éclair-σ. Letters are not folded to ASCII:
// eclair-s stays a different model, and `three` must not be reported.
TEST(RouteBinding, ModelKeysAreLowerCasedByUnicodeRules) {
  PlanFixture f;
  f.routes = routes_of(R"(
zu: routes/v1
routes:
  - capability: image.generate
    route: studio/ÉCLAIR-Σ@a
    price: {usd: 1}
    contract: {}
  - capability: image.generate
    route: éclair-σ@b
    price: {usd: 1}
    contract: {}
  - capability: image.generate
    route: studio/eclair-s@c
    price: {usd: 1}
    contract: {}
)");
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: keys
title: Keys
steps:
  one: {uses: zu/image.generate@1, route: studio/ÉCLAIR-Σ@a, independent_of: [two, three], with: {prompt: p}}
  two: {uses: zu/image.generate@1, route: éclair-σ@b, with: {prompt: p}}
  three: {uses: zu/image.generate@1, route: studio/eclair-s@c, with: {prompt: p}}
)");
  auto graph = f.expand();
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->expansion_problems,
            (std::vector<Problem>{{"one.independent_of",
                                   "shares the model éclair-σ with 'two'; route one of them to a different model"}}));
}

TEST(RouteBinding, AnIndependenceCheckWaitsForTheStepsBeingBuilt) {
  // `first` reads `checked`, so `checked` finishes while `first` is still building its instance; its
  // check is queued and runs once `first` is complete, and sees its route.
  PlanFixture f;
  // Both steps take this one default, so both have the model key fast.
  f.set_routes({{"image.generate", "fast@test"}});
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: queued
title: Queued
steps:
  first: {uses: zu/image.generate@1, with: {prompt: "${{ steps.checked.outputs.image }}"}}
  checked: {uses: zu/image.generate@1, independent_of: [first], with: {prompt: p}}
)");
  auto graph = f.expand();
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->expansion_problems,
            (std::vector<Problem>{{"checked.independent_of",
                                   "shares the model fast with 'first'; route one of them to a different model"}}));
}

}  // namespace
}  // namespace zu::core
