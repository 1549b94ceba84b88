// The plan digest: what changes it and what does not.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "../expand/support.hpp"
#include "core/plan/plan_digest.hpp"

namespace zu::core {
namespace {

using testing::NoCache;
using testing::PlanFixture;
using testing::workflow_text;

// Steps a and b are identical so that they share one route, while gone names a different one. No
// step uses the picture input, which lets the tests show that a bound input counts towards the
// digest even when unused.
constexpr std::string_view kWorkflow = R"(
zu: workflow/v1
id: digest
title: Digest
inputs:
  subject: {type: string}
  picture: {type: file}
steps:
  a: {uses: zu/image.generate@1, with: {prompt: "${{ inputs.subject }}"}}
  b: {uses: zu/image.generate@1, with: {prompt: "${{ inputs.subject }}"}}
  gone: {uses: zu/image.edit@1, route: editor@test, with: {image: ./none.png, prompt: p}}
)";

FileRef file(std::string digest, std::string name) {
  return FileRef{.digest = std::move(digest), .kind = "image/png", .name = std::move(name)};
}

// Holds one complete planning setup. A test makes a fresh instance, alters the fixture f, and then
// calls digest(), which plans again from the current state, so changes must be made before the
// call.
struct Digests {
  PlanFixture f;
  Digests() {
    f.set_routes({{"image.generate", "fast@test"}});
    f.workflow = workflow_text(kWorkflow);
    f.inputs.insert_or_assign("subject", Value("fox"));
    f.inputs.insert_or_assign("picture", Value(file(std::string(64, '1'), "a.png")));
  }
  std::optional<std::string> digest() {
    PlanningRequest request{f.inputs_view(), f.known, std::nullopt, std::nullopt};
    NoCache cache;
    auto graph = plan_workflow(request, nullptr, cache);
    EXPECT_TRUE(graph);
    return plan_digest(*graph, *f.workflow, f.inputs, f.takes);
  }
};

// Builds by hand the object that the digest is taken over and compares the two digests. Any change
// to its keys, its nesting or the form of a value fails here, and would also give existing plans
// new digests.
TEST(PlanDigest, TheIdentityObjectAsDocumented) {
  Digests d;
  PlanningRequest request{d.f.inputs_view(), {}, std::nullopt, std::nullopt};
  NoCache cache;
  auto graph = plan_workflow(request, nullptr, cache);
  ASSERT_TRUE(graph);
  // The set drops the duplicate shared by a and b and sorts the rest. The list built from it below
  // is therefore in sorted order, which matters because a list's order is part of its value.
  std::set<std::string> fingerprints;
  for (const auto& [id, instance] : graph->instances) {
    for (const auto& [capability, bound] : instance.routes) fingerprints.insert(bound.fingerprint);
  }
  // a and b share one route; the absent instance's route counts too.
  ASSERT_EQ(fingerprints.size(), 2u);
  JsonObject workflow;
  workflow.insert_or_assign("flows/digest.yaml", d.f.workflow->value);
  JsonObject inputs;
  inputs.insert_or_assign("subject", "fox");
  JsonObject picture;
  // A file is represented by its content digest alone. Its name and kind are left out, which is
  // why renaming a file leaves the plan digest as it was.
  picture.insert_or_assign("file", std::string(64, '1'));
  inputs.insert_or_assign("picture", std::move(picture));
  JsonObject types;
  // The key is the type as the workflow writes it and the value is the exact version it resolved
  // to, so a new minor version changes the digest although the workflow text stays the same.
  types.insert_or_assign("zu/image.generate@1", "zu/image.generate@1.1");
  types.insert_or_assign("zu/image.edit@1", "zu/image.edit@1.1");
  JsonList routes;
  for (const std::string& f : fingerprints) routes.emplace_back(f);
  JsonObject identity;
  identity.insert_or_assign("kind", "zu-plan-v1");
  identity.insert_or_assign("workflow", std::move(workflow));
  identity.insert_or_assign("inputs", std::move(inputs));
  identity.insert_or_assign("takes", JsonObject{});
  identity.insert_or_assign("types", std::move(types));
  identity.insert_or_assign("routes", std::move(routes));
  EXPECT_EQ(plan_digest(*graph, *d.f.workflow, d.f.inputs, d.f.takes), digest_value(JsonValue(std::move(identity))));
}

TEST(PlanDigest, WhatChangesItAndWhatDoesNot) {
  Digests base;
  const std::optional<std::string> original = base.digest();
  ASSERT_TRUE(original);

  struct Case {
    std::string name;
    std::function<void(PlanFixture&)> change;
    bool changes;
  };
  // Each change is paired with whether the digest must move. The budget plays no part in it, but a
  // takes entry for "ghost" does, although the workflow has no such step.
  const std::vector<Case> cases = {
      {"inputs bound in another order",
       [](PlanFixture& f) {
         ValueObject reordered;
         reordered.insert_or_assign("picture", f.inputs.at("picture"));
         reordered.insert_or_assign("subject", f.inputs.at("subject"));
         f.inputs = std::move(reordered);
       },
       false},
      {"the same file under another name", [](PlanFixture& f) { f.inputs.at("picture") = Value(file(std::string(64, '1'), "b.png")); }, false},
      {"the ceiling and the project's budget", [](PlanFixture& f) { f.project.budget = Usd{5}; }, false},
      {"another file", [](PlanFixture& f) { f.inputs.at("picture") = Value(file(std::string(64, '2'), "a.png")); }, true},
      {"another input value", [](PlanFixture& f) { f.inputs.at("subject") = Value("cat"); }, true},
      {"a stale takes entry", [](PlanFixture& f) { f.takes.insert_or_assign("ghost", TakeChoice{1, std::nullopt}); }, true},
      {"another route contract",
       [](PlanFixture& f) {
         RouteTable table;
         for (const auto& [key, route] : f.routes) {
           Route changed = route;
           // Only the route used by a and b is altered. The identity holds no contracts, so the
           // change has to reach it through the route's fingerprint.
           if (changed.provider == "test" && changed.model == "fast") changed.contract = JsonObject{{"adapter", "new"}};
           table.put(std::move(changed));
         }
         f.routes = std::move(table);
       },
       true},
  };
  for (const Case& c : cases) {
    // A fresh setup for each case keeps the changes from adding up.
    Digests d;
    c.change(d.f);
    const std::optional<std::string> changed = d.digest();
    ASSERT_TRUE(changed) << c.name;
    EXPECT_EQ(*changed != *original, c.changes) << c.name;
  }

  Digests picked;
  picked.f.takes.insert_or_assign("a", TakeChoice{1, std::nullopt});
  Digests repicked;
  // Same take number, but with the optional second field filled in: only the number counts, as the
  // different number further down confirms.
  repicked.f.takes.insert_or_assign("a", TakeChoice{1, std::string(64, '9')});
  EXPECT_EQ(picked.digest(), repicked.digest());
  Digests retaken;
  retaken.f.takes.insert_or_assign("a", TakeChoice{2, std::nullopt});
  EXPECT_NE(picked.digest(), retaken.digest());
}

TEST(PlanDigest, NoneWhileAnInputHoldsAValueOnlyARunProduces) {
  Digests d;
  ValueObject deep;
  // The pending value sits in an object inside a list, so the search for such values has to
  // descend through both kinds of container. Finding one gives no digest at all, not one computed
  // from a placeholder.
  deep.insert_or_assign("inner", Value::pending(ValueIdentity{std::string(64, 'p'), {"a#1"}}));
  d.f.inputs.insert_or_assign("later", Value(ValueList{Value(1), Value(std::move(deep))}));
  EXPECT_EQ(d.digest(), std::nullopt);
}

}  // namespace
}  // namespace zu::core
