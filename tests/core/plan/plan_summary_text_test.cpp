// The plan's terminal summary: its lines and their order, the money texts with their rounding, the
// phase forms, the ceiling and its warning, notes and refusals.

#include <gtest/gtest.h>

#include "core/plan/plan_summary_text.hpp"

namespace zu::core {
namespace {

// Checks the plan summary as the text a terminal shows, line by line and down to the spacing. The
// tests build priced instances, collect them into a graph, set the cached ids, ceiling, pending
// repeats or problems on it directly, and compare whole texts or single lines. Each instance gets
// an identity made from its id, so no two are merged when prices are counted. With zero calls an
// instance has no price line, whatever amounts are given.
Instance text_priced(std::string id, std::uint32_t phase, std::int64_t low, std::int64_t high,
                     std::uint32_t calls = 1, InstanceState state = InstanceState::Planned) {
  Instance i;
  i.id = id;
  i.path = id.substr(0, id.find('#'));
  i.step = i.path;
  i.state = state;
  i.identity = "identity-of-" + id;
  i.phase = phase;
  if (calls > 0) i.price_lines.push_back({"image.generate", "m@p", Usd{low}, Usd{high}, calls});
  return i;
}

// Instances keep the key they were given in id, which tests use later to mark one as cached or to
// change it.
ExpandedGraph text_graph_of(std::vector<Instance> instances) {
  ExpandedGraph g;
  for (Instance& i : instances) {
    std::string id = i.id;
    g.instances.insert_or_assign(std::move(id), std::move(i));
  }
  return g;
}

// Amounts are rounded to cents as doubles. 0.125 and 0.375 are exact ties and go to the even
// digit, giving 0.12 and 0.38. 0.005 is stored slightly high and 0.015 slightly low, so both print
// as 0.01. The range form is chosen on the amounts before rounding, so that pair still prints two
// equal texts.
TEST(UsdRangeText, OneAmountOrARangeRoundedOnTheFloat) {
  struct Case {
    std::int64_t low, high;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {90'000, 90'000, "$0.09"},
           {90'000, 700'000, "$0.09 \u2013 $0.70"},
           {125'000, 125'000, "$0.12"},
           {375'000, 375'000, "$0.38"},
           {5'000, 15'000, "$0.01 \u2013 $0.01"},
           {0, 2'000'000, "$0.00 \u2013 $2.00"},
       })
    EXPECT_EQ(usd_range_text(Usd{c.low}, Usd{c.high}), c.text) << c.low << " " << c.high;
}

// The cached step still counts among the 2 steps but adds no call and no money. The whole text is
// compared, so it also fixes that nothing, not even a line break, follows the estimate.
TEST(PlanSummaryText, OnePhaseWithoutCeilingEndsWithTheEstimate) {
  ExpandedGraph g =
      text_graph_of({text_priced("draw#1", 1, 500'000, 1'000'000), text_priced("copy#1", 1, 0, 0, 0)});
  g.cached.insert("copy#1");
  EXPECT_EQ(plan_summary_text(g, "poster", {}, true),
            "poster  \u00b7  1 phase\n"
            "phase 1   2 steps   1 provider calls   $0.50 \u2013 $1.00\n"
            "cached    1 of 2 known steps\n"
            "estimate  $0.50 \u2013 $1.00");
}

// Phase 1 can cost up to $2.00, as b#1 may run, and the pending draw up to 4 * $1.00, so the worst
// case of $6.00 exceeds the $1.50 ceiling and brings the warning.
TEST(PlanSummaryText, CallRangesPendingPhasesCeilingNotesAndRefusals) {
  ExpandedGraph g = text_graph_of({text_priced("a#1", 1, 500'000, 1'000'000, 2),
                                   text_priced("b#1", 1, 500'000, 1'000'000, 3, InstanceState::Maybe)});
  PendingRepeat repeat;
  repeat.path = "draw";
  repeat.step = "draw";
  repeat.max = 4;
  repeat.phase = 2;
  repeat.item_high = Usd{1'000'000};
  g.pending.push_back(repeat);
  g.ceiling = Usd{1'500'000};
  g.problems = {Problem{"lost", "no built-in node type zu/x@1; see zezuv-ud nodes"}};
  TakesMap takes;
  takes.insert_or_assign("gone", TakeChoice{1, std::nullopt});

  const std::string text = plan_summary_text(g, "wf", takes, true);
  // The last argument only decides about the warning here; the ceiling itself must still be
  // printed.
  const std::string quiet = plan_summary_text(g, "wf", takes, false);
  std::vector<std::string> lines;
  // Running while start <= size keeps the last line, which has no line break after it. A trailing
  // line break would add an empty line and fail the count of seven.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 7u) << text;
  EXPECT_EQ(lines[0], "wf  \u00b7  2 phases");
  EXPECT_TRUE(lines[1].starts_with("phase 1   2 steps   ")) << lines[1];
  EXPECT_NE(lines[1].find("\u2013"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "phase 2   draw (up to 4)   \u2264 $4.00   priced exactly when its list exists");
  EXPECT_EQ(lines[3], "cached    0 of 2 known steps");
  EXPECT_TRUE(lines[4].starts_with("estimate  $")) << lines[4];
  EXPECT_TRUE(lines[4].ends_with(
      "   ceiling $1.50   \u26a0 the worst case exceeds the ceiling; the run stops before crossing it"))
      << lines[4];
  EXPECT_TRUE(lines[5].starts_with("note      the takes file names gone, ")) << lines[5];
  EXPECT_EQ(lines[6], "refused   lost: no built-in node type zu/x@1; see zezuv-ud nodes");
  EXPECT_EQ(quiet.find("\u26a0"), std::string::npos);
  // The line break right after the amount proves that the warning is cut off together with the
  // spaces before it.
  EXPECT_NE(quiet.find("   ceiling $1.50\n"), std::string::npos) << quiet;
}

// The warning needs a worst case above the ceiling, and $1.00 against $1.00 is not above. The
// absent b#1 must cost nothing, or the high would be $2.00 and the warning would appear.
TEST(PlanSummaryText, ACeilingAtTheWorstCaseGivesNoWarningAndAbsentStepsAreNotKnown) {
  ExpandedGraph g = text_graph_of({text_priced("a#1", 1, 500'000, 1'000'000),
                                   text_priced("b#1", 1, 500'000, 1'000'000, 1, InstanceState::Absent)});
  // Without an identity a#1 is not known, and b#1 is left out for being absent although it has
  // one, hence 0 of 0.
  g.instances.at("a#1").identity.reset();
  g.ceiling = Usd{1'000'000};
  const std::string text = plan_summary_text(g, "wf", {}, true);
  EXPECT_NE(text.find("cached    0 of 0 known steps\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("estimate  $0.50 \u2013 $1.00   ceiling $1.00")) << text;
}

// One planned instance has the same low and high call count, so a single 3 is printed and not a
// range.
TEST(PlanSummaryText, EqualCallCountsPrintOneNumber) {
  ExpandedGraph one = text_graph_of({text_priced("a#1", 1, 1, 1, 3)});
  EXPECT_NE(plan_summary_text(one, "wf", {}, true).find("   3 provider calls   "), std::string::npos);
}

}  // namespace
}  // namespace zu::core
