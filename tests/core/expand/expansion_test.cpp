// The expansion driver: the chain limit on a thread with the verb's stack, the registry's refusals,
// notes and failures, memoised steps, and the small helpers of ids and problems.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/expand/frame.hpp"
#include "core/value/identity.hpp"
#include "core/util/named_thread.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

using testing::PlanFixture;
using testing::workflow_of;
using testing::workflow_text;
using testing::yaml;

// 256 shifted left by 20 is 268435456 bytes, or 256 MiB. Opening a step opens the step it reads
// before it finishes, so a long chain goes deep.
constexpr std::size_t kVerbStack = 256u << 20;

std::vector<Problem> problems_of(const ExpandedGraph& graph) { return graph.expansion_problems; }

// 2001 steps are one more than the limit allows, the shortest chain that is refused. Expansion
// opens s1, which opens s2 and so on, so s2001 is the one opened past the limit.
TEST(ExpandChain, TheStepOpenedPastTwoThousandIsRefusedAndTheOthersExpand) {
  // s1 reads s2, which reads s3, ..., s2001 reads nothing.
  constexpr int kSteps = 2001;
  JsonObject steps;
  for (int i = 1; i <= kSteps; ++i) {
    JsonObject with;
    // fmt turns each doubled brace into one, so four give the two the expression needs: step s1
    // gets "${{ steps.s2.outputs.file }}".
    with.insert_or_assign("file", i == kSteps ? std::string("./a.png") : fmt::format("${{{{ steps.s{}.outputs.file }}}}", i + 1));
    JsonObject step;
    step.insert_or_assign("uses", "zu/files.copy@1");
    step.insert_or_assign("with", std::move(with));
    steps.insert_or_assign(fmt::format("s{}", i), std::move(step));
  }
  JsonObject document;
  document.insert_or_assign("zu", "workflow/v1");
  document.insert_or_assign("id", "chain");
  document.insert_or_assign("title", "Chain");
  document.insert_or_assign("steps", std::move(steps));

  PlanFixture f;
  f.workflow = workflow_of(JsonValue(std::move(document)));
  f.lookup->files["./a.png"] = FileRef{.digest = std::string(64, '1'), .kind = "image/png", .name = "a.png"};
  // Stays empty until the thread has run, which lets the check below tell a missing graph from an
  // expansion that returned an error.
  std::optional<Result<ExpandedGraph>> graph;
  auto thread = NamedThread::start("zezuv-ud", kVerbStack, [&] { graph = f.expand(); });
  ASSERT_TRUE(thread);
  // The thread writes graph by reference, so it must have ended before the result is read.
  thread->join();
  ASSERT_TRUE(graph && *graph) << (graph && !*graph ? (*graph).error().message : "no graph");
  const ExpandedGraph& g = **graph;
  // Only the refused step is reported. The steps waiting on it add no problems of their own,
  // although they stay without their input.
  EXPECT_EQ(problems_of(g),
            (std::vector<Problem>{{"s2001", "the chain of steps reading each other is longer than 2000"}}));
  EXPECT_EQ(g.instances.size(), 2000u);
  EXPECT_FALSE(g.instances.contains("s2001#1"));
  // The last step opened could not read its neighbour; the first waits on the whole chain's tail.
  EXPECT_EQ(g.instances.at("s2000#1").state, InstanceState::Absent);
  // Instances are kept in the order they were finished. The deepest step finishes first, so s2000
  // leads although s1 was opened before it.
  EXPECT_EQ(g.instances.begin()->first, "s2000#1");
  EXPECT_EQ(g.instances.at("s1#1").state, InstanceState::Absent);
}

// The lookup's answer decides how far the damage goes. An unknown type gives a problem and no
// instance, a type with a lock problem gives a problem but keeps its instance, and a recorded
// failure ends the whole expansion without a graph.
TEST(ExpandDriver, TheRegistrysAnswersBecomeProblemsNotesOrTheExpansionsError) {
  PlanFixture f;
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: registry
title: Registry
steps:
  typo: {uses: zu/image.resise@1, with: {image: ./a.png}}
  noted: {uses: ./nodes/tint.py#tint, with: {}}
  fine: {uses: zu/files.copy@1, with: {file: ./a.png}}
)");
  f.lookup->files["./a.png"] = FileRef{.digest = std::string(64, '1'), .kind = "image/png", .name = "a.png"};
  TypeSpec tint;
  tint.name = "tint";
  f.lookup->add_type("./nodes/tint.py#tint", tint, "nodes/tint.py#tint@2");
  // A changed copy takes the place of the registered type, so the object that was shared through
  // the map is not edited.
  auto noted = std::make_shared<NodeType>(*f.lookup->types.at("./nodes/tint.py#tint"));
  noted->lock_problem = "./nodes/tint.py#tint: its source changed but version 2 did not";
  f.lookup->types["./nodes/tint.py#tint"] = noted;
  auto graph = f.expand();
  ASSERT_TRUE(graph) << graph.error().message;
  EXPECT_EQ(problems_of(*graph),
            (std::vector<Problem>{{"typo", "no built-in node type zu/image.resise@1; see zezuv-ud nodes"},
                                  {"noted", "./nodes/tint.py#tint: its source changed but version 2 did not"}}));
  // The two instances are those of noted and fine.
  EXPECT_EQ(graph->instances.size(), 2u);
  ASSERT_EQ(graph->types.size(), 2u);
  // Types are keyed by the reference as the step writes it, not by the resolved name with its
  // version.
  EXPECT_EQ(graph->types.begin()->first, "./nodes/tint.py#tint");

  // A node host that cannot describe a module ends the expansion with its error.
  f.lookup->failures["./nodes/tint.py#tint"] = ErrorRecord{"the node host is not running", ErrorClass::Host};
  // With the type erased, the failure is the only answer the lookup still holds for this
  // reference.
  f.lookup->types.erase("./nodes/tint.py#tint");
  auto failed = f.expand();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the node host is not running");
  EXPECT_EQ(failed.error().error_class, ErrorClass::Host);
}

TEST(ExpandDriver, AStepReachedTwiceIsExpandedOnce) {
  PlanFixture f;
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: twice
title: Twice
steps:
  left: {uses: zu/files.copy@1, with: {file: "${{ steps.base.outputs.file }}"}}
  right: {uses: zu/files.copy@1, with: {file: "${{ steps.base.outputs.file }}"}}
  base: {uses: zu/files.copy@1, with: {file: ./a.png}}
)");
  f.lookup->files["./a.png"] = FileRef{.digest = std::string(64, '1'), .kind = "image/png", .name = "a.png"};
  auto graph = f.expand();
  ASSERT_TRUE(graph) << graph.error().message;
  std::vector<std::string> ids;
  for (const auto& [id, instance] : graph->instances) ids.push_back(id);
  // base is written last but comes first, because left opens it and cannot finish before it.
  EXPECT_EQ(ids, (std::vector<std::string>{"base#1", "left#1", "right#1"}));
  // One resolution for each of the three steps: neither right's reference nor base's own turn in
  // the document resolves base again.
  EXPECT_EQ(f.lookup->resolutions, 3);
}

TEST(ExpandLet, AValueIsEvaluatedOnceInItsFrameAndEachReferenceReadsWhatItRead) {
  // Each value names the one before twice: evaluated at every reference, thirty of them would take
  // 2^30 evaluations.
  std::string chain = "  n0: 1\n";
  // Writes one let entry per line, indented by two spaces so that it lands inside the let block.
  // For k = 1 the line is n1: "${{ max(let.n0, let.n0) }}".
  for (int k = 1; k <= 30; ++k) chain += fmt::format("  n{}: \"${{{{ max(let.n{}, let.n{}) }}}}\"\n", k, k - 1, k - 1);
  PlanFixture f;
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: chain
title: Chain
let:
  file: "${{ steps.base.outputs.file }}"
  again: "${{ let.file }}"
)" + chain + R"(
steps:
  left: {uses: zu/files.copy@1, with: {file: "${{ let.file }}"}}
  right: {uses: zu/files.copy@1, with: {file: "${{ let.again }}"}}
  base: {uses: zu/files.copy@1, with: {file: ./a.png}}
  count: {uses: zu/select@1, with: {first_of: ["${{ let.n30 }}"]}}
)");
  f.lookup->files["./a.png"] = FileRef{.digest = std::string(64, '1'), .kind = "image/png", .name = "a.png"};
  auto graph = f.expand();
  ASSERT_TRUE(graph) << graph.error().message;
  EXPECT_EQ(problems_of(*graph), std::vector<Problem>{});
  // A value kept from the first reference hands the second what its evaluation read.
  for (const char* id : {"left#1", "right#1"}) {
    // right reads let.again, which reads let.file, which reads base. The binding must still name
    // base#1 as its source, so what a value has read passes through both let entries.
    const Instance& instance = graph->instances.at(id);
    ASSERT_EQ(instance.bindings.size(), 1u) << id;
    EXPECT_EQ(instance.bindings.front().source, "base#1") << id;
    EXPECT_EQ(instance.bindings.front().target_port, "file") << id;
  }
  // Each max takes two equal numbers, so the 1 of n0 arrives unchanged after thirty levels.
  EXPECT_EQ(graph->instances.at("count#1").with.at("first_of").as_list().at(0).as_number(), 1.0);
}

TEST(ExpandDriver, RepeatsAndGroupsExpandIntoTheInstancesOfTheirItemsAndMembers) {
  PlanFixture f;
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: later
title: Later
steps:
  each: {uses: zu/files.copy@1, for_each: [a, b], with: {file: "${{ item }}"}}
  grid: {uses: zu/files.copy@1, matrix: {x: [1]}, with: {file: x}}
  group:
    steps:
      inner: {uses: zu/files.copy@1, with: {file: x}}
  once: {uses: zu/files.copy@1, for_each: null, with: {file: x}}
)");
  auto graph = f.expand();
  ASSERT_TRUE(graph) << graph.error().message;
  EXPECT_EQ(problems_of(*graph), std::vector<Problem>{});
  std::vector<std::string> ids;
  for (const auto& [id, instance] : graph->instances) ids.push_back(id);
  // Items of for_each are keyed by position, '0' and '1', not by their values a and b. A null
  // for_each means no repetition, so once has a plain id. The group has no instance of its own,
  // and its member follows once although it is written earlier.
  EXPECT_EQ(ids, (std::vector<std::string>{"each['0']#1", "each['1']#1", "grid['1']#1", "once#1", "group.inner#1"}));
}

// An instance id is the step's address, "#" and the take numbers joined with dots: {2, 1} gives
// "#2.1", and an empty list leaves the bare "#".
TEST(ExpandHelpers, InstanceIdsKeyQuotesAndProblemDedup) {
  EXPECT_EQ(format_instance_id("entity['ada'].draw", {1}), "entity['ada'].draw#1");
  EXPECT_EQ(format_instance_id("logo", {2, 1}), "logo#2.1");
  EXPECT_EQ(format_instance_id("scope", {}), "scope#");
  // Quotes and backslashes inside a key are escaped, so a key cannot end its own quoting: it's
  // becomes 'it\'s'.
  EXPECT_EQ(quote_key("it's"), R"('it\'s')");
  EXPECT_EQ(quote_key(R"(a\b)"), R"('a\\b')");
  EXPECT_EQ(quote_key(""), "''");
  // Both fields must match for a repeat. The third entry goes because it equals the first; the
  // fourth stays because its message differs.
  const std::vector<Problem> problems{{"a", "m"}, {"b", "m"}, {"a", "m"}, {"a", "n"}};
  EXPECT_EQ(dedup_problems(problems), (std::vector<Problem>{{"a", "m"}, {"b", "m"}, {"a", "n"}}));
}

// Steps that would do the same work share an identity. A title (b) and the number of takes asked
// for (e) leave it alone, while another route (c), another prompt (d) or another take of the same
// step (e#2) changes it.
TEST(ExpandIdentity, DependsOnTypeWithRoutesAndTakeOnly) {
  PlanFixture f;
  // The default route for the steps that name none; c is the only one to bring its own.
  f.set_routes({{"image.generate", "fast@test"}});
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: identity
title: Identity
steps:
  a: {uses: zu/image.generate@1, with: {prompt: a fox}}
  b: {uses: zu/image.generate@1, with: {prompt: a fox}, title: Another title}
  c: {uses: zu/image.generate@1, with: {prompt: a fox}, route: vendor/Model-X@test}
  d: {uses: zu/image.generate@1, with: {prompt: a cat}}
  e: {uses: zu/image.generate@1, takes: 2, with: {prompt: a fox}}
)");
  auto graph = f.expand();
  ASSERT_TRUE(graph) << graph.error().message;
  auto identity = [&](const char* id) { return graph->instances.at(id).identity.value_or(""); };
  EXPECT_EQ(identity("a#1"), identity("b#1"));
  EXPECT_EQ(identity("a#1"), identity("e#1"));
  EXPECT_NE(identity("a#1"), identity("c#1"));
  EXPECT_NE(identity("a#1"), identity("d#1"));
  EXPECT_NE(identity("e#1"), identity("e#2"));
  // The digest of the identity document, whose with-values are the bound ones, defaults included.
  const Instance& a = graph->instances.at("a#1");
  JsonObject with;
  with.insert_or_assign("prompt", "a fox");
  // Step a writes neither background nor vars. Both are filled in from the type before the digest
  // is taken, so changing a default changes the identity of steps that leave it out.
  with.insert_or_assign("background", "auto");
  with.insert_or_assign("vars", JsonObject{});
  JsonObject routes;
  // The route enters by its fingerprint and not by its name.
  routes.insert_or_assign("image.generate", a.routes.at("image.generate").fingerprint);
  JsonObject document;
  document.insert_or_assign("kind", "zu-step-v1");
  // The step asks for version 1, but the resolved version 1.1 is what goes into the digest.
  document.insert_or_assign("type", "zu/image.generate@1.1");
  document.insert_or_assign("with", std::move(with));
  document.insert_or_assign("routes", std::move(routes));
  // The take is a list, matching the "1" after "#" in a#1.
  document.insert_or_assign("take", JsonList{JsonValue(1)});
  EXPECT_EQ(identity("a#1"), digest_value(JsonValue(std::move(document))));
}

// The image has not been made yet, so a reference to it yields a pending value. Its identity is
// worked out from that of the step, which is known already.
TEST(ExpandReferences, OutputsAndFactsOfAnInstanceWithoutAResultArePendingApart) {
  PlanFixture f;
  f.set_routes({{"image.generate", "fast@test"}});
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: pending
title: Pending
steps:
  draw: {uses: zu/image.generate@1, with: {prompt: a fox}}
outputs:
  outputs: "${{ steps.draw.outputs }}"
  facts: "${{ steps.draw.facts }}"
  image: "${{ steps.draw.outputs.image }}"
)");
  auto graph = f.expand();
  ASSERT_TRUE(graph);
  const Instance& draw = graph->instances.at("draw#1");
  // Rebuilds the expected identity: a digest over the step's identity and the word for what is
  // read, along with the instance it belongs to. That word alone keeps outputs and facts apart.
  auto identity_of = [&](const char* what) {
    JsonObject o;
    o.insert_or_assign("result", *draw.identity);
    o.insert_or_assign("what", what);
    return ValueIdentity{digest_value(JsonValue(std::move(o))), {"draw#1"}};
  };
  EXPECT_EQ(graph->outputs.at("outputs").as_pending(), identity_of("outputs"));
  EXPECT_EQ(graph->outputs.at("facts").as_pending(), identity_of("facts"));
  // A single output is derived from the identity of all outputs by a "field" step with its name;
  // it has no word of its own in the digest.
  EXPECT_EQ(graph->outputs.at("image").as_pending(),
            *derived_identity(identity_of("outputs"), "field", {Value("image")}));
}

// Each lookup of a step makes a reference of its own; two of them are still the same step.
TEST(ExpandReferences, ReferencesToOneStepAreEqualAndToTwoStepsAreNot) {
  PlanFixture f;
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: same
title: Same
steps:
  a: {uses: zu/files.copy@1, with: {file: x}}
  b: {uses: zu/files.copy@1, with: {file: x}}
  each: {uses: zu/files.copy@1, for_each: [p, q], with: {file: "${{ item }}"}}
  other: {uses: zu/files.copy@1, for_each: [p, q], with: {file: "${{ item }}"}}
  group:
    steps:
      inner: {uses: zu/files.copy@1, with: {file: x}}
outputs:
  node_eq: "${{ steps.a == steps.a }}"
  node_ne: "${{ steps.a != steps.a }}"
  nodes_eq: "${{ steps.a == steps.b }}"
  nodes_ne: "${{ steps.a != steps.b }}"
  repeat_eq: "${{ steps.each == steps.each }}"
  repeats_eq: "${{ steps.each == steps.other }}"
  instance_eq: "${{ steps.each['0'] == steps.each['0'] }}"
  instances_eq: "${{ steps.each['0'] == steps.each['1'] }}"
  group_eq: "${{ steps.group == steps.group }}"
  kinds_eq: "${{ steps.a == steps.each }}"
)");
  auto graph = f.expand();
  ASSERT_TRUE(graph) << graph.error().message;
  // Steps a and b have the same type and input, as do each and other, so the false results show
  // that references compare by which step they name and not by its content. A plain step and a
  // repeated one are unequal too, and that comparison is no error.
  const std::pair<const char*, bool> expected[] = {
      {"node_eq", true},       {"node_ne", false},     {"nodes_eq", false},    {"nodes_ne", true},
      {"repeat_eq", true},     {"repeats_eq", false},  {"instance_eq", true},  {"instances_eq", false},
      {"group_eq", true},      {"kinds_eq", false},
  };
  for (const auto& [name, value] : expected) {
    // find instead of at, so that a missing output fails with its name instead of an exception.
    auto it = graph->outputs.find(name);
    ASSERT_NE(it, graph->outputs.end()) << name;
    // The type is tested first, so an output left pending or of another type fails the check and
    // as_bool is not called on it.
    EXPECT_TRUE(it->second.is_bool() && it->second.as_bool() == value) << name << ": " << value_repr(it->second);
  }
}

}  // namespace
}  // namespace zu::core
