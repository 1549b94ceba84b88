// A plan's graph settled with results that decide nothing but their own instances must be the graph
// a new expansion with those results makes; where they may decide more, the graph is left alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/plan/plan_document.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::kExpandFixtures;
using testing::load_case;
using testing::PlanFixture;
using testing::workflow_text;

// Everything of a graph a run reads: the plan document and the members beyond it.
JsonValue settle_graph_dump(const ExpandedGraph& graph, const LoadedWorkflow& workflow) {
  JsonObject out = plan_output_json(graph, workflow).as_object();
  auto problems = [](const std::vector<Problem>& list) {
    JsonList rows;
    for (const Problem& p : list) rows.emplace_back(JsonList{JsonValue(p.where), JsonValue(p.message)});
    return JsonValue(std::move(rows));
  };
  out.insert_or_assign("expansion_problems", problems(graph.expansion_problems));
  JsonObject outputs;
  for (const auto& [name, value] : graph.outputs) outputs.insert_or_assign(name, value_to_json(value, false));
  out.insert_or_assign("outputs", std::move(outputs));
  JsonList cached(graph.cached.begin(), graph.cached.end());
  out.insert_or_assign("cached", std::move(cached));
  JsonList documents;
  // Only the labels are compared, not the documents' contents.
  for (const auto& [label, document] : graph.workflow_documents) documents.emplace_back(label);
  out.insert_or_assign("workflow_documents", std::move(documents));
  JsonList extras;
  // Rows carry no id: they line up by the order of the instance map. price_lines enters as a
  // count, and an unset scope or reason becomes null so that it differs from empty text.
  for (const auto& [id, instance] : graph.instances) {
    JsonObject extra;
    extra.insert_or_assign("at_plan", instance.at_plan);
    extra.insert_or_assign("scope", instance.scope ? JsonValue(*instance.scope) : JsonValue(nullptr));
    extra.insert_or_assign("read_set", JsonList(instance.read_set.begin(), instance.read_set.end()));
    extra.insert_or_assign("price_lines", instance.price_lines.size());
    extra.insert_or_assign("reason", instance.reason ? JsonValue(*instance.reason) : JsonValue(nullptr));
    extras.emplace_back(std::move(extra));
  }
  out.insert_or_assign("instance_extras", std::move(extras));
  return out;
}

// Totals over the calls of settle_and_compare, owned by the caller: the ASSERT macros need a
// function that returns void, so the answer is passed back through these counts.
struct SettleCounts {
  int settled = 0;
  int declined = 0;
};

// Plans the fixture (with a ceiling, as a run's plan has), gives each `added` set a result of its own
// and holds the settled graph against a new expansion, or the declined one against the plan.
void settle_and_compare(PlanFixture& f, const std::vector<std::string>& added, SettleCounts& counts) {
  // The plan is made with f.known alone, so it knows nothing of the added results.
  PlanningRequest request{f.inputs_view(), f.known, Usd{5'000'000}, std::nullopt};
  testing::NoCache cache;
  auto plan = plan_workflow(request, nullptr, cache);
  ASSERT_TRUE(plan) << plan.error().message;
  KnownResults results = f.known;
  for (const std::string& id : added) {
    KnownResult result;
    // The value differs by instance. The width of 640 is read by the row with an assertion, where
    // 640 > 1000 is false.
    result.outputs.insert_or_assign("value", Value(std::string("made by ") + id));
    result.facts.insert_or_assign("width", JsonValue(std::uint64_t{640}));
    results.insert_or_assign(id, std::move(result));
  }
  // settle_known_results works on the graph in place, so it gets a copy and *plan stays as the
  // measure for a declined one.
  ExpandedGraph settled = *plan;
  const bool took = settle_known_results(settled, added, results);
  if (!took) {
    ++counts.declined;
    // A graph changed halfway before the refusal would be neither the plan nor the new expansion,
    // and would show here.
    EXPECT_EQ(settle_graph_dump(settled, *f.workflow), settle_graph_dump(*plan, *f.workflow))
        << "a declined graph is left as it was";
    return;
  }
  ++counts.settled;
  ExpansionInputs inputs = f.inputs_view();
  // Everything but the known results is as in the plan. The view holds a pointer to the local map,
  // which must live until expand_workflow returns.
  inputs.known_results = &results;
  auto expanded = expand_workflow(inputs);
  ASSERT_TRUE(expanded) << expanded.error().message;
  EXPECT_EQ(settle_graph_dump(settled, *f.workflow), settle_graph_dump(*expanded, *f.workflow))
      << "added " << added.size() << " result(s), the first " << (added.empty() ? "" : added.front());
}

TEST(SettleKnownResults, OverEveryFixtureASettledPlanIsTheNewExpansion) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kExpandFixtures / "cases"))
    if (entry.path().extension() == ".yaml") files.push_back(entry.path());
  // directory_iterator gives no fixed order; sorting keeps the order of the cases the same from
  // one machine to the next.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  SettleCounts counts;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto doc = read_yaml_file(file, file.filename().string());
    ASSERT_TRUE(doc) << doc.error().message;
    PlanFixture f;
    load_case(*doc, file, f);
    auto plan = f.expand();
    if (!plan) continue;  // a case of an expansion error has no graph to settle
    std::vector<std::string> planned;
    for (const auto& [id, instance] : plan->instances) {
      // The plan was made with this result already, so adding one would replace it rather than
      // record a new one.
      if (f.known.contains(id)) continue;
      settle_and_compare(f, {id}, counts);  // every instance alone, whatever its state
      if (instance.state == InstanceState::Planned) planned.push_back(id);
    }
    // Together the set can hold both a step and the one that reads it, which the single runs
    // cannot.
    settle_and_compare(f, planned, counts);  // and every planned one at once
    settle_and_compare(f, {}, counts);       // a new run: nothing recorded yet
  }
  // The corpus meets both answers; a settle that always declines or always takes fails here.
  EXPECT_GT(counts.settled, 40);
  EXPECT_GT(counts.declined, 40);
}

// Which recorded results leave the plan standing: only those nothing reads.
TEST(SettleKnownResults, AResultAnythingReadsNeedsANewExpansion) {
  // `steps` starts with a line break since it is put straight after `steps:`. `added` uses
  // instance ids, where a repeated step carries its key, as in each['a']#1.
  struct Row {
    const char* what;
    const char* steps;
    std::vector<std::string> added;
    bool settles;
  };
  // The second and third rows share one workflow: adding a#1 is declined because b reads it,
  // adding b#1 settles because nothing reads b. A result for an id the graph lacks settles too,
  // and the comparison then holds the graph to what an expansion given that same stray result
  // makes.
  const std::vector<Row> rows = {
      {"items of a literal list",
       R"(
  each: {uses: zu/select@1, for_each: ["a", "b"], with: {first_of: ["${{ item }}"]}})",
       {"each['a']#1", "each['b']#1"},
       true},
      {"a result read by a later step",
       R"(
  a: {uses: zu/select@1, with: {first_of: ["x"]}}
  b: {uses: zu/select@1, with: {first_of: ["${{ steps.a.outputs.value }}"]}})",
       {"a#1"},
       false},
      {"the reading step's own result",
       R"(
  a: {uses: zu/select@1, with: {first_of: ["x"]}}
  b: {uses: zu/select@1, with: {first_of: ["${{ steps.a.outputs.value }}"]}})",
       {"b#1"},
       true},
      {"a list to repeat over",
       R"(
  a: {uses: zu/select@1, with: {first_of: [["x", "y"]]}}
  each: {uses: zu/select@1, for_each: "${{ steps.a.outputs.value }}", with: {first_of: ["${{ item }}"]}})",
       {"a#1"},
       false},
      {"a condition",
       R"(
  a: {uses: zu/select@1, with: {first_of: ["x"]}}
  b: {uses: zu/select@1, if: "${{ steps.a.outputs.value }}", with: {first_of: ["y"]}})",
       {"a#1"},
       false},
      {"an assertion on it",
       R"(
  a: {uses: zu/select@1, with: {first_of: ["x"]}}
  b:
    uses: zu/select@1
    with: {first_of: ["y"]}
    assert: [{check: "${{ steps.a.facts.width > 1000 }}", message: narrow}])",
       {"a#1"},
       false},
      {"a result of no instance",
       R"(
  a: {uses: zu/select@1, with: {first_of: ["x"]}})",
       {"gone#1"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PlanFixture f;
    f.workflow =
        workflow_text(std::string("zu: workflow/v1\nid: settle\ntitle: Settle\nsteps:") + row.steps + "\n");
    SettleCounts counts;
    settle_and_compare(f, row.added, counts);
    EXPECT_EQ(counts.settled, row.settles ? 1 : 0);
  }
}

TEST(SettleKnownResults, WorkflowOutputsAndFailuresAreLeftToExpansion) {
  PlanFixture f;
  f.workflow = workflow_text(R"(zu: workflow/v1
id: settle
title: Settle
steps:
  a: {uses: zu/select@1, with: {first_of: ["x"]}}
  b: {uses: zu/select@1, with: {first_of: ["y"]}}
outputs:
  picked: ${{ steps.a.outputs.value }}
)");
  auto plan = f.expand();
  ASSERT_TRUE(plan);
  KnownResults results;
  // The result is empty; the refusal below comes from the workflow output `picked`, which reads a.
  results.insert_or_assign("a#1", KnownResult{});
  // One graph goes through all three calls, so the last call also relies on the two refusals
  // having left it unchanged.
  ExpandedGraph graph = *plan;
  EXPECT_FALSE(settle_known_results(graph, std::vector<std::string>{"a#1"}, results)) << "an output reads a";
  // Nothing reads b, so here the failed outcome alone is the reason to decline; the same id with a
  // default result is taken below.
  results.insert_or_assign("b#1", KnownResult{.outcome = ResultOutcome::Failed, .message = "broke"});
  EXPECT_FALSE(settle_known_results(graph, std::vector<std::string>{"b#1"}, results)) << "a failure";
  results.insert_or_assign("b#1", KnownResult{});
  // results still holds a#1, but only the ids in the added list are settled, so `a` stays Planned.
  ASSERT_TRUE(settle_known_results(graph, std::vector<std::string>{"b#1"}, results));
  EXPECT_EQ(graph.instances.at("b#1").state, InstanceState::Done);
  EXPECT_EQ(graph.instances.at("a#1").state, InstanceState::Planned);
}

}  // namespace
}  // namespace zu::core
