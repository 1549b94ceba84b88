// The capability table and the check every adapter runs on a request.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/builtins/vocabulary.hpp"
#include "providers/wire/capabilities.hpp"

namespace zu::providers {
namespace {

// Holds the capability table against the feature vocabulary, then sends small requests through
// check_capability_request to pin down which problem is reported first. This helper turns either
// outcome into one string, with "(passes)" for success, so a request that passes by mistake shows
// up as a plain text mismatch. The tests only read the table and the vocabulary, so they can run
// in any order.
std::string refusal(std::string_view capability, const core::JsonValue& request) {
  auto got = check_capability_request(capability, request);
  return got ? std::string("(passes)") : got.error();
}

// The vocabulary names the features of each capability; the table names the same capabilities.
TEST(CapabilityTable, TheCapabilitiesOfTheCarriedVocabularyAndLongJobsAreTheJobCapabilities) {
  const core::Vocabulary& vocabulary = core::feature_vocabulary();
  std::vector<std::string> named;
  for (const CapabilityKind& kind : capability_kinds()) named.emplace_back(kind.name);
  // Vectors compare in order, so the table's names are sorted first. The vocabulary's names are
  // taken as they are iterated, which means that its capabilities must already come in sorted
  // order. A name listed twice in the table would also break the equality.
  std::sort(named.begin(), named.end());
  std::vector<std::string> listed;
  for (const auto& [capability, features] : vocabulary.capabilities) listed.push_back(capability);
  EXPECT_EQ(named, listed);
  for (const CapabilityKind& kind : capability_kinds()) {
    // long_job must be true for exactly these three names; a new long-running capability has to be
    // added here as well as in the table.
    const bool job = kind.name == "video.generate" || kind.name == "mesh.generate" || kind.name == "mesh.rig";
    EXPECT_EQ(kind.long_job, job) << kind.name;
  }
  // Lookup is case-sensitive, and an unknown name gives a null pointer rather than an empty
  // descriptor.
  EXPECT_EQ(capability_descriptor("Image.generate"), nullptr);
  EXPECT_EQ(capability_descriptor("mesh.generate")->outputs[0].media_type, "model");
  EXPECT_EQ(capability_descriptor("mesh.rig")->outputs[0].media_type, "model/gltf-binary");
  // A capability may have no outputs at all, so code that walks the table must not take outputs[0]
  // for granted.
  EXPECT_TRUE(capability_descriptor("agent.turn")->outputs.empty());
}

// The order is: unknown capability, request that is not an object, unknown member, then the
// members in table order, each judged for absence and kind. So image.edit with a prompt and size 3
// reports size, although image is missing too. Null counts as absent, which fails a required
// member and passes an optional one. Only the kind is judged, not the range: 2.0 is a whole number
// and -3 passes as max_tokens.
TEST(CheckCapabilityRequest, FirstProblemInTheFixedOrder) {
  struct Case {
    const char* capability;
    const char* request;
    const char* error;  // null: passes
  };
  // The element type is spelled out because a bare list of nested braces gives the loop nothing to
  // deduce it from.
  for (const Case& c : std::initializer_list<Case>{
           {"image.upscale", "{}", "image.upscale is not a capability ZU ships"},
           {"image.generate", "[]", "a request for image.generate is a JSON object"},
           // Unknown members are named before missing ones, and only the first of them.
           {"image.generate", R"({"seed": 1, "steps": 2})", "image.generate takes no member seed"},
           {"image.generate", R"({"prompt": null})", "image.generate needs prompt"},
           {"image.generate", R"({"prompt": "p", "size": null})", nullptr},
           {"image.generate", R"({"prompt": "p", "references": []})", nullptr},
           {"image.generate", R"({"prompt": "p", "references": ["a.png"]})", "references is a list of files"},
           {"image.edit", R"({"prompt": "p", "image": {"file": "d", "x": 1}})", "image is a file"},
           {"image.edit", R"({"prompt": "p", "image": {"file": "d"}})", nullptr},
           // Kinds are judged in table order, before a later required member is missed.
           {"image.edit", R"({"size": 3})", "image.edit needs prompt"},
           {"image.edit", R"({"prompt": "p", "size": 3})", "size is text"},
           {"structured.generate", R"({"prompt": "p", "schema": {}, "max_tokens": 1.5})", "max_tokens is a whole number"},
           {"structured.generate", R"({"prompt": "p", "schema": {}, "max_tokens": 2.0})", nullptr},
           {"structured.generate", R"({"prompt": "p", "schema": {}, "max_tokens": -3})", nullptr},
           {"structured.generate", R"({"prompt": "p", "schema": "s"})", "schema is a JSON file or object"},
           {"mesh.generate", "{}", "mesh.generate needs views"},
           {"mesh.generate", R"({"views": {"front": {"file": "d"}}, "quad": 1})", "quad is true or false"},
           {"agent.turn", "{}", "agent.turn needs system"},
           {"agent.turn", R"({"system": "s", "messages": [], "tools": [], "tool_choice": "auto"})", nullptr},
           {"speech.generate", R"({"text": "t"})", "speech.generate needs voice"},
           {"background.remove", "{}", "background.remove needs image"},
       }) {
    auto got = check_capability_request(c.capability, core::parse_json(c.request).value());
    // The streamed got.error() is evaluated only when the expectation fails, which is just when
    // there is an error to read.
    if (c.error == nullptr)
      EXPECT_TRUE(got.has_value()) << c.capability << " " << c.request << ": " << got.error();
    else
      EXPECT_EQ(refusal(c.capability, core::parse_json(c.request).value()), c.error) << c.capability << " " << c.request;
  }
}

// An empty object has no unknown member and no value of a wrong kind, so what remains is the first
// required member in table order: mesh.rig answers "mesh.rig needs model". Moving a required
// member ahead of the one listed changes the answer. The rows are written by hand, so a new
// capability needs its own.
TEST(CheckCapabilityRequest, AnEmptyRequestNamesTheFirstRequiredMember) {
  const std::pair<std::string_view, std::string_view> firsts[] = {
      {"image.generate", "prompt"},      {"image.edit", "prompt"},   {"background.remove", "image"},
      {"structured.generate", "prompt"}, {"agent.turn", "system"},   {"video.generate", "prompt"},
      {"mesh.generate", "views"},        {"mesh.rig", "model"},      {"speech.generate", "text"},
      {"music.generate", "prompt"},      {"sound.generate", "prompt"},
  };
  for (auto [capability, member] : firsts)
    EXPECT_EQ(refusal(capability, core::JsonValue(core::JsonObject{})),
              std::string(capability) + " needs " + std::string(member));
}

}  // namespace
}  // namespace zu::providers
