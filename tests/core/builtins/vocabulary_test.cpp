/*
 * Pins the built-in feature vocabulary and the reader for its JSON form. Two tests look at the one
 * shared vocabulary object, first against a literal copy of its table and then against the
 * built-in type catalog, so that the two cannot drift apart unnoticed. The last feeds small texts
 * to read_vocabulary and checks what is accepted, what is refused and how repeated names resolve.
 */
#include "core/builtins/vocabulary.hpp"

#include <gtest/gtest.h>

#include "core/builtins/catalog.hpp"

namespace zu::core {
namespace {

using Features = std::vector<std::string>;

TEST(FeatureVocabulary, TheCarriedLists) {
  const Vocabulary& v = feature_vocabulary();
  // Both calls must return the same object, so a reference to it can be compared by address.
  EXPECT_EQ(&v, &feature_vocabulary());
  EXPECT_EQ(v.kind, "zu-features-v1");
  // Rows stand in name order, because the loop pairs them with the sorted map by position. Feature
  // lists compare as vectors, so their order counts too.
  const std::pair<std::string_view, Features> expected[] = {
      {"agent.turn", {"tool_use", "image_input"}},
      {"background.remove", {}},
      {"image.edit",
       {"alpha", "opaque_background", "auto_background", "exact_size", "custom_exact_size", "flexible_size",
        "image_input", "hosted_url_reference_input", "png_output", "jpeg_output", "webp_output", "maximum_quality",
        "authored_prompt_passthrough", "mask"}},
      {"image.generate",
       {"text_to_image", "alpha", "opaque_background", "auto_background", "exact_size", "custom_exact_size",
        "flexible_size", "image_input", "hosted_url_reference_input", "png_output", "jpeg_output", "webp_output",
        "maximum_quality", "authored_prompt_passthrough"}},
      {"mesh.generate", {"multiview", "textured_mesh", "quad", "pbr"}},
      {"mesh.rig", {"biped", "glb_input", "rig_check"}},
      {"music.generate", {}},
      {"sound.generate", {"exact_duration"}},
      {"speech.generate", {"audio_tags", "stability"}},
      {"structured.generate", {"structured_output", "image_input"}},
      {"video.generate", {"first_last_frame"}},
  };
  // Fatal on purpose: with more capabilities than rows the loop would index past the end of
  // expected.
  ASSERT_EQ(v.capabilities.size(), std::size(expected));
  std::size_t i = 0;
  for (const auto& [capability, features] : v.capabilities) {  // sorted by name
    EXPECT_EQ(capability, expected[i].first);
    EXPECT_EQ(features, expected[i].second) << capability;
    ++i;
  }
  EXPECT_EQ(features_of(v, "image.edit")->back(), "mask");
  // A known capability without features gives a pointer to an empty list, an unknown one gives
  // null; callers have to tell the two apart.
  ASSERT_TRUE(features_of(v, "music.generate"));
  EXPECT_TRUE(features_of(v, "music.generate")->empty());
  EXPECT_EQ(features_of(v, "vision.review"), nullptr);
  EXPECT_EQ(features_of(v, "structured.review"), nullptr);

  EXPECT_EQ(current_feature_name(v, "masked_edit"), "mask");
  EXPECT_EQ(current_feature_name(v, "transparent_background"), "alpha");
  EXPECT_EQ(current_feature_name(v, "reference_images"), "image_input");
  EXPECT_EQ(current_feature_name(v, "data_url_reference_input"), "image_input");
  // A name that is already current gives nullopt, not itself.
  EXPECT_EQ(current_feature_name(v, "alpha"), std::nullopt);
  EXPECT_EQ(v.renamed.size(), 4u);
}

TEST(FeatureVocabulary, CapabilitiesAgainstTheCatalog) {
  // Every capability type but the three review and annotation ones has a vocabulary entry; agent.turn
  // has an entry and no type.
  const Vocabulary& v = feature_vocabulary();
  std::vector<std::string> without;
  // The first half of the condition skips types without a capability and guards the dereference in
  // the second.
  for (const auto& t : builtin_catalog())
    if (t.spec.capability && !features_of(v, *t.spec.capability)) without.push_back(*t.spec.capability);
  // The names come in catalog order, not sorted, so reordering the catalog can change this list.
  EXPECT_EQ(without, (std::vector<std::string>{"vision.annotate", "vision.review", "structured.review"}));
  EXPECT_TRUE(features_of(v, "agent.turn"));
}

TEST(ReadVocabulary, DocumentRules) {
  // "b" is written before "a", so finding "a" first below shows that the map sorts by name.
  const std::string_view good = R"({"kind": "k", "capabilities": {"b": ["x"], "a": []}, "renamed": {"o": "n"}})";
  const auto read = read_vocabulary(std::string(good) + " \t\r\n\n");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->capabilities.begin()->first, "a");
  EXPECT_EQ(read->kind, "k");

  // A name given twice inside either map: the later entry wins.
  const auto twice = read_vocabulary(
      R"({"kind": "k", "capabilities": {"a": ["x"], "a": ["y", "z"]}, "renamed": {"o": "n", "o": "m"}})");
  ASSERT_TRUE(twice) << twice.error();
  // The later list replaces the earlier one whole: "x" is gone, not merged in.
  EXPECT_EQ(twice->capabilities.at("a"), (Features{"y", "z"}));
  EXPECT_EQ(twice->renamed.at("o"), "m");

  // A repeated top-level key is refused here, unlike a repeated name inside either map.
  const std::string_view refused[] = {
      R"({"kind": "k", "capabilities": {}})",
      R"({"kind": "k", "capabilities": {}, "renamed": {}, "more": {}})",
      R"({"kind": "k", "capabilities": {}, "renamed": {}, "kind": "k"})",
      R"({"kind": "k", "capabilities": {"a": "x"}, "renamed": {}})",
      R"({"kind": "k", "capabilities": {"a": [1]}, "renamed": {}})",
      R"({"kind": "k", "capabilities": {}, "renamed": {"o": 1}})",
      R"({"kind": 1, "capabilities": {}, "renamed": {}})",
      R"({"kind": "k", "capabilities": {}, "renamed": {}} {})",
      R"({"kind": "k", "capabilities": {}, "renamed": {}} x)",
  };
  for (std::string_view text : refused) EXPECT_FALSE(read_vocabulary(text)) << text;
  EXPECT_EQ(read_vocabulary(R"({"kind": "k", "capabilities": {}, "renamed": {}} {})").error(),
            "line 1: text after the JSON value");
}

}  // namespace
}  // namespace zu::core
