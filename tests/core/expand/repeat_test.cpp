// What a fixture's JSON cannot show of repeats: the files and verdicts a collection of items carries,
// and the identities of what a pending repeat stands for.

#include <gtest/gtest.h>

#include "core/expr/eval.hpp"
#include "core/value/identity.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

using testing::PlanFixture;
using testing::workflow_text;

// Builds a file whose digest is 64 copies of the first character of digest_char, so "b" gives 64
// times b and tests can tell files apart at sight.
FileRef picture(std::string digest_char, std::string name) {
  FileRef file;
  file.digest = std::string(64, digest_char[0]);
  file.kind = "image/png";
  file.name = std::move(name);
  return file;
}

TEST(ExpandRepeats, ACollectionOfItemsNamesEachFileByItsKeyAndKeepsTheVerdictOfEachPickedTake) {
  PlanFixture f;
  f.set_routes({{"image.generate", "fast@test"}, {"vision.review", "judge@test"}});
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: gallery
title: Gallery
steps:
  draw:
    for_each: [ada, bo, cy]
    key: "${{ item }}"
    steps:
      pic: {uses: zu/image.generate@1, with: {prompt: "${{ item }}"}}
      review:
        uses: zu/vision.review@1
        judges: pic
        on_reject: continue
        with: {image: "${{ steps.pic.outputs.image }}"}
  plain:
    uses: zu/image.generate@1
    for_each: [x, y]
    key: "${{ item }}"
    with: {prompt: "${{ item }}"}
outputs:
  plain: "${{ steps.plain.outputs.image }}"
  pics: "${{ steps.draw.*.pic.outputs.image }}"
  kept: "${{ accepted(steps.draw.*.pic.outputs.image) }}"
)");
  // Known results are keyed by instance id: the step, its item key in brackets and quotes, then #
  // and the take. Both files are called out.png on purpose, so different names in the output can
  // only come from the keys.
  f.known.insert_or_assign("plain['x']#1", KnownResult{.outputs = {{"image", Value(picture("a", "out.png"))}}});
  f.known.insert_or_assign("plain['y']#1", KnownResult{.outputs = {{"image", Value(picture("b", "out.png"))}}});
  const char* keys[] = {"ada", "bo", "cy"};
  // The null stands for a judge that has not answered; the loop below then records the picture but
  // no review for `cy`.
  const char* verdicts[] = {"accept", "reject", nullptr};
  for (int k = 0; k < 3; ++k) {
    // Gives a prefix such as draw['ada']. to which the step inside the group and its take are
    // added, as in draw['ada'].pic#1.
    const std::string at = std::string("draw['") + keys[k] + "'].";
    f.known.insert_or_assign(at + "pic#1", KnownResult{.outputs = {{"image", Value(picture("c", "pic.png"))}}});
    if (verdicts[k]) {
      KnownResult review;
      review.facts.insert_or_assign("verdict", verdicts[k]);
      f.known.insert_or_assign(at + "review#1", std::move(review));
    }
  }
  auto graph = f.expand();
  ASSERT_TRUE(graph) << graph.error().message;
  EXPECT_TRUE(graph->expansion_problems.empty()) << graph->expansion_problems.front().message;

  const Collection& plain = graph->outputs.at("plain").as_collection();
  ASSERT_EQ(plain.entries.size(), 2u);
  EXPECT_EQ(plain.entries[0].key, "x");
  // The item's key has replaced out.png. The digest, checked below for y, is still that of the
  // file given, so only the name changes.
  EXPECT_EQ(plain.entries[0].value.as_file().name, "x");
  EXPECT_EQ(plain.entries[1].value.as_file().name, "y");
  EXPECT_EQ(plain.entries[1].value.as_file().digest, std::string(64, 'b'));

  const Collection& pics = graph->outputs.at("pics").as_collection();
  ASSERT_EQ(pics.entries.size(), 3u);
  // Accepted; rejected, which goes on with the take; a judge without a result, which leaves the choice open.
  EXPECT_EQ(pics.entries[0].value.as_file().name, "ada");
  // The rejected picture is still used because the review says on_reject: continue.
  EXPECT_EQ(pics.entries[1].value.as_file().name, "bo");
  EXPECT_TRUE(pics.entries[2].value.is_pending());
  // Verdicts are kept by item key: 0 for accepted, 1 for rejected and -1 where there is none yet,
  // so `cy` has an entry although its picture is still pending.
  ASSERT_EQ(pics.verdicts.size(), 3u);
  EXPECT_EQ(pics.verdicts.at("ada"), 0);
  EXPECT_EQ(pics.verdicts.at("bo"), 1);
  EXPECT_EQ(pics.verdicts.at("cy"), -1);
  // Which items are accepted is known only once every verdict is.
  EXPECT_TRUE(graph->outputs.at("kept").is_pending());
}

TEST(ExpandRepeats, WhatAPendingRepeatStandsForIsPendingOnItsListWithOneIdentityPerMeaning) {
  PlanFixture f;
  f.set_routes({{"image.generate", "fast@test"}});
  // `source` has no known result, so the list that `each` repeats over is pending and its items
  // cannot be laid out. `one` and `two` read the same pending repeat, and the two outputs reach
  // into it in different ways.
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: later
title: Later
steps:
  source: {uses: zu/image.generate@1, with: {prompt: list}}
  each:
    uses: zu/image.generate@1
    for_each: "${{ steps.source.outputs.image }}"
    max: 3
    with: {prompt: "${{ item }}"}
  one: {uses: zu/files.copy@1, with: {file: "${{ steps.each }}"}}
  two: {uses: zu/files.copy@1, with: {file: "${{ steps.each }}"}}
outputs:
  every: "${{ steps.each.* }}"
  field: "${{ steps.each.outputs }}"
)");
  auto graph = f.expand();
  ASSERT_TRUE(graph) << graph.error().message;
  const Instance& one = graph->instances.at("one#1");
  const Instance& two = graph->instances.at("two#1");
  const ValueIdentity& repeat = one.with.at("file").as_pending();
  // Two steps that refer to the same thing must get equal identities, whichever step does the
  // reading.
  EXPECT_EQ(two.with.at("file").as_pending(), repeat);
  // What is waited for is the step that makes the list, not `each`, which has no items yet.
  EXPECT_EQ(repeat.pending, (PendingSet{"source#1"}));

  // The list is the source's pending image; the repeat's identity says which step repeats over it.
  const Instance& source = graph->instances.at("source#1");
  // From here the expected identity is rebuilt by hand, inside out. First comes the digest that
  // stands for all outputs of the source, made from the source's own identity; taking the field
  // `image` from it gives the list.
  JsonObject result;
  result.insert_or_assign("result", *source.identity);
  result.insert_or_assign("what", "outputs");
  const ValueIdentity list =
      *derived_identity(ValueIdentity{digest_value(JsonValue(std::move(result))), {"source#1"}}, "field", {Value("image")});
  // A pending value enters a digest as an object holding its own digest under `pending`, which
  // keeps it distinct from a plain text of the same characters.
  JsonObject marker;
  marker.insert_or_assign("pending", list.digest);
  // The step's name is part of the digest, so another step repeating over the same list would get
  // a different identity.
  JsonObject of;
  of.insert_or_assign("repeat", "each");
  of.insert_or_assign("of", JsonList{JsonValue(std::move(marker))});
  EXPECT_EQ(repeat.digest, digest_value(JsonValue(std::move(of))));
  // Each further access is derived from the repeat's identity by the kind of access and its
  // arguments: `.*` gives "every" with none, `.outputs` gives "field" with the name.
  EXPECT_EQ(graph->outputs.at("every").as_pending(), *derived_identity(repeat, "every", {}));
  EXPECT_EQ(graph->outputs.at("field").as_pending(), *derived_identity(repeat, "field", {Value("outputs")}));
  // Both outputs wait on the same step, yet they mean different things, so their digests must not
  // meet.
  EXPECT_NE(graph->outputs.at("every").as_pending().digest, graph->outputs.at("field").as_pending().digest);
}

}  // namespace
}  // namespace zu::core
