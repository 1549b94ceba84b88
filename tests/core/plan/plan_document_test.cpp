// The plan document: member orders at every level, dollar numbers, the members a run and the viewer
// append, the declared steps and type entries, and the carried schema's acceptance of what is written.

#include <gtest/gtest.h>

#include "../expand/support.hpp"
#include "core/documents/document_validation.hpp"
#include "core/plan/plan_document.hpp"

namespace zu::core {
namespace {

using testing::NoCache;
using testing::PlanFixture;
using testing::workflow_text;

// Checks the JSON form of a plan, from whole documents planned out of workflow text down to single
// instances, scopes, pending repeats and dollar amounts built by hand. The whole-document tests
// pass small_plan through planned, hand the graph and the fixture's workflow to a writer, and
// compare the result by member names, compact text or the carried schema. Member order is part of
// the format here, so keys returns names in the order the object holds them and a reordered writer
// fails. The writers read the fixture's workflow, so the fixture stays in a local until they are
// done.
std::vector<std::string> keys(const JsonValue& object) {
  std::vector<std::string> out;
  for (const auto& [name, value] : object.as_object()) out.push_back(name);
  return out;
}

// Plans with NoCache and with both optional request members unset. A refused plan is recorded as a
// test failure with its message, and an empty graph comes back instead of dereferencing the error,
// so the caller carries on with nothing in it.
ExpandedGraph planned(PlanFixture& f) {
  PlanningRequest request{f.inputs_view(), f.known, std::nullopt, std::nullopt};
  NoCache cache;
  auto graph = plan_workflow(request, nullptr, cache);
  EXPECT_TRUE(graph) << (graph ? "" : graph.error().message);
  return graph ? std::move(*graph) : ExpandedGraph{};
}

// Three steps cover the cases the tests below look for. The draw step asks for two takes, review
// judges draw and binds its image output, and shrink, whose image is ./gone.png, is expected to
// come out with a reason. The two routed steps use the routes set here. The empty description must
// stay, since a test expects that member to be written.
PlanFixture small_plan() {
  PlanFixture f;
  f.set_routes({{"image.generate", "fast@test"}, {"vision.review", "judge@test"}});
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: poster
title: Poster
description: ""
steps:
  draw: {uses: zu/image.generate@1, takes: 2, with: {prompt: a fox}, view: true}
  review: {uses: zu/vision.review@1, judges: draw, with: {image: "${{ steps.draw.outputs.image }}"}}
  shrink: {uses: zu/image.resize@1, with: {image: ./gone.png}, view: small}
)");
  return f;
}

TEST(PlanDocument, MembersInTheirOrderAtEveryLevel) {
  PlanFixture f = small_plan();
  const ExpandedGraph graph = planned(f);
  const JsonValue plan = plan_output_json(graph, *f.workflow);
  // Whole vectors are compared, so an extra, missing or moved member fails just like a misspelled
  // one.
  EXPECT_EQ(keys(plan), (std::vector<std::string>{"kind", "workflow", "types", "scopes", "instances", "pending",
                                                 "estimate", "problems"}));
  EXPECT_EQ(plan.find("kind")->as_text(), "zu-graph-v1");
  // A description that is there, even empty, is written.
  EXPECT_EQ(keys(*plan.find("workflow")), (std::vector<std::string>{"id", "title", "description", "file"}));
  EXPECT_EQ(plan.find("workflow")->find("file")->as_text(), "flows/poster.yaml");
  EXPECT_EQ(keys(*plan.find("estimate")), (std::vector<std::string>{"low_usd", "high_usd", "ceiling_usd"}));
  // Without a ceiling the member stays in the estimate as null; it is not dropped, so readers can
  // rely on three members.
  EXPECT_TRUE(plan.find("estimate")->find("ceiling_usd")->is_null());
  EXPECT_EQ(*plan.find("scopes"), JsonValue(JsonList{}));
  EXPECT_EQ(*plan.find("pending"), JsonValue(JsonList{}));
  // The first instance belongs to draw, the first declared step. It has no reason member, which is
  // why its list ends with view.
  const JsonValue& draw = plan.find("instances")->as_list().at(0);
  EXPECT_EQ(keys(draw), (std::vector<std::string>{"id", "path", "step", "take", "uses", "type", "with", "routes",
                                                 "state", "identity", "phase", "key", "judges", "judged_by",
                                                 "waiting_on", "needs", "reads", "bindings", "interface_bindings",
                                                 "price", "view"}));
  EXPECT_EQ(keys(*draw.find("routes")->find("image.generate")), (std::vector<std::string>{"route", "fingerprint"}));
  EXPECT_EQ(keys(*draw.find("price")), (std::vector<std::string>{"low_usd", "high_usd"}));
  EXPECT_EQ(*draw.find("view"), JsonValue(true));
  // The last instance is shrink. Its reason is appended after view, so the members before it keep
  // the same order as in an instance without one.
  const JsonValue& shrink = plan.find("instances")->as_list().back();
  EXPECT_EQ(keys(shrink).back(), "reason");
  EXPECT_EQ(*shrink.find("view"), JsonValue("small"));
  // Types follow the order in which the steps first use them, not the alphabet: sorted,
  // zu/image.resize@1 would come before zu/vision.review@1.
  EXPECT_EQ(keys(*plan.find("types")),
            (std::vector<std::string>{"zu/image.generate@1", "zu/vision.review@1", "zu/image.resize@1"}));
  EXPECT_EQ(keys(*plan.find("types")->find("zu/image.resize@1")), (std::vector<std::string>{"identity", "ports"}));
  const JsonValue& problem = plan.find("problems")->as_list().at(0);
  EXPECT_EQ(keys(problem), (std::vector<std::string>{"where", "message"}));

  // This workflow has no description at all, unlike the empty one above, so the member disappears
  // instead of becoming null. Its plan also has no problems, and the list is still written, empty.
  f.workflow = workflow_text("zu: workflow/v1\nid: bare\ntitle: Bare\nsteps: {a: {uses: zu/files.copy@1, with: {file: x}}}\n");
  const JsonValue bare = plan_output_json(planned(f), *f.workflow);
  EXPECT_EQ(keys(*bare.find("workflow")), (std::vector<std::string>{"id", "title", "file"}));
  EXPECT_EQ(*bare.find("problems"), JsonValue(JsonList{}));
}

// Amounts are held in whole micro-dollars and written as dollars: 3'000'000 becomes the integer 3,
// while 2'500'000 becomes 2.5. The largest amount is 9223372036854.775807 dollars, but doubles of
// that size lie about 0.002 apart, so its shortest exact text stops at .775.
TEST(PlanDocument, DollarNumbersAreIntegersWhenWhole) {
  struct Case {
    std::int64_t micros;
    std::string text;
    bool integer;
  };
  const std::vector<Case> cases = {
      {0, "0", true},
      {1, "0.000001", false},
      {2'500'000, "2.5", false},
      {3'000'000, "3", true},
      {-1'500'000, "-1.5", false},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854.775", false},
  };
  for (const Case& c : cases) {
    const JsonValue v = usd_json_number(Usd{c.micros});
    // The text alone would not tell an integer 3 from a floating 3 that prints the same, so the
    // kind of number is checked separately.
    EXPECT_EQ(canonical_json(v), c.text) << c.micros;
    EXPECT_EQ(v.is_integer(), c.integer) << c.micros;
  }
  EXPECT_TRUE(optional_usd_json(std::nullopt).is_null());
  EXPECT_EQ(canonical_json(optional_usd_json(Usd{4'000'000})), "4");
}

// The worst case is the price of one item times the most items. Here that is Usd::max() times
// 10000, which would overflow 64 bits, so it has to stop at the maximum. The ids are given as b#1,
// a#1 and must be written sorted, which keeps the text stable.
TEST(PlanDocument, APendingRepeatsWorstCaseSaturates) {
  PendingRepeat repeat{"entity['ada'].draw", "entity.draw", {"b#1", "a#1"}, Usd::max(), 10000, 3, std::nullopt};
  const JsonValue v = pending_repeat_json(repeat);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"path", "step", "max", "phase", "high_usd", "waiting_on"}));
  EXPECT_EQ(compact_json(v),
            R"({"path":"entity['ada'].draw","step":"entity.draw","max":10000,"phase":3,)"
            R"("high_usd":9223372036854.775,"waiting_on":["a#1","b#1"]})");
}

// The instance is built by hand so that each derived member has a source of its own. The waits
// come from pending values inside with, while the reads join needs and the read set.
TEST(PlanDocument, InstanceObjectsDeriveWaitsReadsAndPrice) {
  Instance instance;
  instance.id = "me#1";
  instance.path = "me";
  instance.step = "me";
  instance.take = {1};
  instance.uses = "./nodes/gone.py#gone";
  // The pending value sits inside a list, so the writer has to search nested values to find x#1.
  instance.with.insert_or_assign("both", Value(ValueList{Value::pending(ValueIdentity{"d", {"x#1"}}), Value("text")}));
  instance.needs = {"x#1", "n#1"};
  instance.read_set = {"me#1", "r#1"};
  instance.reason = "";
  instance.price_lines = {{"a", "m@p", Usd{1}, Usd::max(), 1}, {"b", "m@p", Usd{2}, Usd{5}, 1}};
  const JsonValue v = instance_json(instance);
  EXPECT_TRUE(v.find("type")->is_null());
  EXPECT_EQ(compact_json(*v.find("with")), R"({"both":[{"pending":["x#1"]},"text"]})");
  // Although n#1 is in needs, it is not waited on, because no value in with is pending on it.
  EXPECT_EQ(compact_json(*v.find("waiting_on")), R"(["x#1"])");
  // The union of {x#1, n#1} and {me#1, r#1} loses me#1, since an instance does not list itself,
  // and comes out sorted with x#1 once.
  EXPECT_EQ(compact_json(*v.find("reads")), R"(["n#1","r#1","x#1"])");
  // The price adds up the lines: the lows give 1 + 2 = 3 micro-dollars, and the highs, Usd::max()
  // plus 5, saturate instead of wrapping to a negative amount.
  EXPECT_EQ(compact_json(*v.find("price")), R"({"low_usd":0.000003,"high_usd":9223372036854.775})");
  // An empty reason counts as none, so the member is left out altogether.
  EXPECT_EQ(v.find("reason"), nullptr);
  EXPECT_EQ(compact_json(*v.find("routes")), "{}");
}

// A run's plan is the plan document with more members behind it. Optional ones are left out when
// they say nothing: an empty takes file name in the first run, a false stand_in in the second.
TEST(PlanDocument, WhatARunAndTheViewerAppend) {
  PlanFixture f = small_plan();
  const ExpandedGraph graph = planned(f);
  ValueObject inputs;
  inputs.insert_or_assign("size", Value(512));
  // The members hold a pointer to inputs, so the object must outlive the call.
  const JsonValue run = run_plan_json(graph, *f.workflow,
                                      RunPlanMembers{std::string(64, 'e'), &inputs, {"http://localhost:3000"}, "", true});
  std::vector<std::string> run_keys = keys(run);
  // The plan document itself has eight members, so whatever the run appends starts at index 8.
  // Adding a member to the plan means changing this offset.
  EXPECT_EQ(std::vector<std::string>(run_keys.begin() + 8, run_keys.end()),
            (std::vector<std::string>{"plan", "steps", "inputs", "view_origins", "stand_in"}));
  EXPECT_EQ(compact_json(*run.find("inputs")), R"({"size":512})");
  EXPECT_TRUE(validate_document(DocumentKind::Graph, run, "plan.json")) << compact_json(run);

  const JsonValue live = run_plan_json(graph, *f.workflow, RunPlanMembers{std::string(64, 'e'), &inputs, {}, "poster.takes.yaml", false});
  run_keys = keys(live);
  EXPECT_EQ(run_keys.back(), "takes_file");
  EXPECT_EQ(live.find("stand_in"), nullptr);

  const JsonValue viewer = viewer_plan_json(graph, *f.workflow, "");
  EXPECT_EQ(keys(viewer).back(), "steps");
  EXPECT_EQ(keys(viewer_plan_json(graph, *f.workflow, "flows/poster.takes.yaml")).back(), "takes_file");
}

// The piecewise writer must give exactly the bytes of pretty_json over the whole document. The two
// member sets take different branches: one has inputs, an origin and stand_in, the other null
// inputs and a takes file.
TEST(PlanDocument, TheRunsPlanWrittenInPiecesIsItsIndentedText) {
  PlanFixture f = small_plan();
  const ExpandedGraph graph = planned(f);
  // With more than two instances the text has a first, a middle and a last one, so the separators
  // between pieces are exercised.
  ASSERT_GT(graph.instances.size(), 2u);
  ValueObject inputs;
  inputs.insert_or_assign("size", Value(512));
  for (const RunPlanMembers& members :
       {RunPlanMembers{std::string(64, 'e'), &inputs, {"http://localhost:3000"}, "", true},
        RunPlanMembers{std::string(64, 'f'), nullptr, {}, "poster.takes.yaml", false}}) {
    std::string text;
    write_run_plan_to(graph, *f.workflow, members, [&](std::string& piece) { text += piece; });
    EXPECT_EQ(text, pretty_json(run_plan_json(graph, *f.workflow, members)));
  }
}

// Declared steps are flattened under dotted paths, and a group comes before its children: g is 0,
// g.a is 1, g.b is 2 and c is 3. Members a step does not declare are written as null, or false for
// view.
TEST(PlanDocument, DeclaredStepsInPreOrderAndTypeEntries) {
  auto workflow = workflow_text(R"(
zu: workflow/v1
id: groups
title: Groups
steps:
  g:
    title: A group
    steps:
      a: {uses: zu/files.copy@1, description: first}
      b: {uses: ./other.yaml}
  c: {uses: zu/files.copy@1, view: true}
)");
  EXPECT_EQ(compact_json(declared_steps_json(*workflow->document)),
            R"({"g":{"title":"A group","description":null,"uses":null,"view":false,"order":0},)"
            R"("g.a":{"title":null,"description":"first","uses":"zu/files.copy@1","view":false,"order":1},)"
            R"("g.b":{"title":null,"description":null,"uses":"./other.yaml","view":false,"order":2},)"
            R"("c":{"title":null,"description":null,"uses":"zu/files.copy@1","view":true,"order":3}})");

  testing::TestLookup catalog;
  // std::get throws if the lookup yields another alternative, so an unresolved type ends the test
  // here.
  auto edit = std::get<std::shared_ptr<const NodeType>>(catalog.resolve_uses("zu/image.edit@1"));
  const JsonValue entry = type_entry_json(*edit);
  // This type has no source digests, so its entry stops at ports; the project type below has them
  // and gains a third member.
  EXPECT_EQ(keys(entry), (std::vector<std::string>{"identity", "ports"}));
  EXPECT_EQ(entry.find("identity")->as_text(), "zu/image.edit@1.1");
  EXPECT_EQ(compact_json(*entry.find("ports")->find("inputs")), R"({"image":"image","mask":"image?","references":"image[]?"})");
  EXPECT_EQ(keys(*entry.find("ports")), (std::vector<std::string>{"inputs", "outputs", "params"}));
  EXPECT_EQ(keys(*entry.find("ports")->find("params")), (std::vector<std::string>{"prompt", "size", "background", "vars"}));

  NodeType project;
  project.identity = "nodes/tint.py#tint@source:" + std::string(64, 'c');
  TypeSpec spec;
  spec.name = "tint";
  spec.inputs.insert_or_assign("layers", "text{}?");
  // The build result is dereferenced without a check, so the spec above has to be a valid one.
  project.spec = std::make_shared<const NodeSpec>(*build_node_spec(spec, std::nullopt));
  project.source = SourceDigests{{{"nodes/tint.py", std::string(64, 'a')}}, {{"luts/warm.cube", std::string(64, 'b')}}};
  const JsonValue project_entry = type_entry_json(project);
  EXPECT_EQ(keys(project_entry), (std::vector<std::string>{"identity", "ports", "source"}));
  EXPECT_EQ(compact_json(*project_entry.find("ports")),
            R"({"inputs":{"layers":"text{}?"},"outputs":{},"params":{}})");
  EXPECT_EQ(keys(*project_entry.find("source")), (std::vector<std::string>{"files", "resources"}));
}

// Members without a value keep their place: parent and source are null and the empty lists are
// written as lists. A binding puts its source before its target, and the kind as a lowercase word.
TEST(PlanDocument, ScopesAndBindingsInTheirOrder) {
  Scope scope;
  scope.id = "scope:g#";
  scope.kind = "group";
  scope.path = "g";
  scope.step = "g";
  scope.title = "g";
  scope.nodes = {"g.a#1"};
  scope.input_bindings = {Binding{"a#1", "image", "picture", SourceKind::Output}};
  const JsonValue v = scope_json(scope);
  EXPECT_EQ(compact_json(v),
            R"({"id":"scope:g#","parent":null,"kind":"group","path":"g","step":"g","take":[],"title":"g",)"
            R"("source":null,"ports":{"inputs":{},"outputs":[]},)"
            R"("input_bindings":[{"source":"a#1","source_port":"image","target_port":"picture","source_kind":"output"}],)"
            R"("output_bindings":[],"nodes":["g.a#1"],"pending":[]})");
}

// Starts from a plan the schema accepts and spoils one member at a time, so each refusal has a
// single cause.
TEST(PlanDocument, TheCarriedSchemaAcceptsWrittenPlansAndRefusesOthers) {
  PlanFixture f = small_plan();
  JsonValue plan = plan_output_json(planned(f), *f.workflow);
  EXPECT_TRUE(validate_document(DocumentKind::Graph, plan, "plan.json"));
  plan.as_object().insert_or_assign("kind", "zu-graph-v2");
  EXPECT_FALSE(validate_document(DocumentKind::Graph, plan, "plan.json"));
  // The right kind is put back first; otherwise the next refusal could be about kind and not about
  // the state.
  plan.as_object().insert_or_assign("kind", "zu-graph-v1");
  plan.as_object().find("instances").value().as_list().at(0).as_object().insert_or_assign("state", "waiting");
  auto refused = validate_document(DocumentKind::Graph, plan, "plan.json");
  ASSERT_FALSE(refused);
  // The message must lead to the place by its path, with the list index as a plain number.
  EXPECT_NE(refused.error().message.find("instances.0.state"), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace zu::core
