// Stand-in answers made provider answers: declared files and kinds, mesh kinds by their bytes, the
// data shapes, clip facts, the route adapter's check or the generic one, and the names, kinds and
// messages a stand-in controls shown only in a safe form.

#include <gtest/gtest.h>

#include "../../core/facts/test_bytes.hpp"
#include "../checks/test_png.hpp"
#include "fake_adapters.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/stand_in/stand_in_output.hpp"
#include "test_calls.hpp"

namespace zu::providers {
namespace {

using runtime::StandInFile;
using std::nullopt;

constexpr std::string_view kStandInKey = "el-planted-0123456789abcdef";

// GoogleTest makes a new fixture for each test, so the registry starts out the same every time.
class StandIn : public ::testing::Test {
 protected:
  StandIn() {
    // The registry is not made by build_registry_with here, so nothing else would give it a
    // redactor; without this line the key would appear in the refusals.
    registry_.set_redactor(core::Redactor({core::share_text(std::string(kStandInKey))}));
    register_adapter(registry_, "image.generate", "fake", {std::make_shared<testing::FakeCallAdapter>()});
    register_adapter(registry_, "x.paint", "fake", {std::make_shared<testing::FakeCallAdapter>()});
  }

  // Data and request are given as JSON text. The data default, null, suits the capabilities whose
  // data is empty or taken from the file, and a malformed data literal throws from value() instead
  // of passing as a refusal.
  std::expected<runtime::ProviderAnswer, std::string> convert(std::string_view capability, std::vector<StandInFile> files,
                                                              std::string_view data = "null",
                                                              std::string_view request = R"({"prompt": "p"})",
                                                              std::string_view provider = "p") {
    runtime::CallInput call = testing::call_input(capability, request, "m", provider);
    return stand_in_output(registry_, call, std::move(files), core::parse_json(data).value());
  }

  // An accepted answer becomes a marker text, so a case that should have been refused fails with a
  // readable difference, and an expected acceptance can be compared in the same way.
  std::string refusal(std::string_view capability, std::vector<StandInFile> files, std::string_view data = "null",
                      std::string_view provider = "p") {
    auto got = convert(capability, std::move(files), data, R"({"prompt": "p"})", provider);
    return got ? std::string("(accepted)") : got.error();
  }

  ProviderRegistry registry_;
  // A real 16 by 16 PNG, since the generic check looks at the bytes and not just at the declared
  // kind.
  const std::string png_ = test::make_png(16, 16, false);
};

StandInFile file(std::string name, std::string bytes, std::optional<std::string> kind = nullopt) {
  return StandInFile{std::move(name), std::move(bytes), std::move(kind)};
}

TEST_F(StandIn, DeclaredFilesAndTheirKinds) {
  auto png = convert("image.generate", {file("image", png_)});
  ASSERT_TRUE(png.has_value()) << png.error();
  // No kind was declared, so this one was filled in by the conversion.
  EXPECT_EQ(png->output("image")->media_type, "image/png");
  EXPECT_EQ(*png->output("image")->in_memory(), png_);
  EXPECT_TRUE(png->data.is_null());
  EXPECT_FALSE(png->cost.has_value());

  struct Case {
    const char* capability;
    std::vector<StandInFile> files;
    const char* data;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"image.generate", {file("image", png_, "image/jpeg")}, "null", "image is image/jpeg, not image/png"},
      {"image.generate", {file("image", png_), file("extra", "x")}, "null", "image.generate returns no file named extra"},
      {"image.generate", {}, "null", "the answer holds no image"},
      {"image.edit", {file("image", png_)}, "{}", "image.edit returns no data"},
      {"speech.generate", {file("audio", "ID3...", "audio/wav")}, "null", "audio is audio/wav, not audio/mpeg"},
      {"mesh.generate", {file("model", "glTF....", "image/png")}, "null",
       "model is image/png, not model/gltf-binary or model/fbx"},
      {"mesh.generate", {file("model", "glTF....", "model/fbx")}, "null", "model is model/fbx, not model/gltf-binary"},
      {"mesh.generate", {file("model", "OBJ 1")}, "null", "model is neither binary glTF nor binary FBX"},
      {"mesh.generate", {file("model", "OBJ 1", "model/gltf-binary")}, "null", "model is neither binary glTF nor binary FBX"},
      {"mesh.generate", {file("model", "glTF....")}, R"({"facts": {}})",
       "mesh.generate's data is taken from its file: answer null"},
      {"video.generate", {file("video", "....ftyp")}, "{}", "video.generate's data is taken from its file: answer null"},
      {"structured.generate", {}, R"({"json": 1, "more": 2})", R"(structured.generate returns its data as {"json": <value>})"},
      {"structured.generate", {}, "null", R"(structured.generate returns its data as {"json": <value>})"},
      {"x.paint", {file("picture", "b")}, "null", "picture has no kind, and x.paint names none for it"},
      {"x.paint", {file("picture", "b", "Image/PNG")}, "null", "picture is 'Image/PNG', not a kind"},
      {"x.paint", {file("picture", "b", "image/")}, "null", "picture is 'image/', not a kind"},
  };
  // The table is const, so each call copies its files and the row stays whole for the failure
  // message.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.capability, c.files, c.data), c.error) << c.capability << " " << c.data;
}

TEST_F(StandIn, MeshRigAndAgentDataShapes) {
  // Here riggable is null and the rig type is a string; the bad list below has them the other way
  // round, as true and null, and is refused for other reasons.
  const char* good = R"({"facts": {"riggable": null, "checked_rig_type": "biped", "advisory_override": false}})";
  auto rig = convert("mesh.rig", {file("model", "glTF....")}, good);
  ASSERT_TRUE(rig.has_value()) << rig.error();
  EXPECT_EQ(core::compact_json(rig->data), core::compact_json(core::parse_json(good).value()));
  EXPECT_EQ(rig->output("model")->media_type, "model/gltf-binary");
  const std::string message = R"(mesh.rig returns its data as {"facts": {"riggable", "checked_rig_type", "advisory_override"}})";
  // One fault in each row: an extra member inside facts, an extra member beside facts, a number
  // where riggable takes a boolean or null, a null advisory_override, and no object at all. All of
  // them get the same message, which spells out the expected shape.
  for (const char* bad : {
           R"({"facts": {"riggable": true, "checked_rig_type": null, "advisory_override": false, "more": 1}})",
           R"({"facts": {"riggable": true, "checked_rig_type": null, "advisory_override": false}, "more": 1})",
           R"({"facts": {"riggable": 1, "checked_rig_type": null, "advisory_override": false}})",
           R"({"facts": {"riggable": true, "checked_rig_type": null, "advisory_override": null}})",
           "null",
       })
    EXPECT_EQ(refusal("mesh.rig", {file("model", "glTF....")}, bad), message) << bad;

  auto turn = convert("agent.turn", {}, R"({"text": "hi", "tool_calls": []})");
  ASSERT_TRUE(turn.has_value());
  EXPECT_EQ(turn->data.find("text")->as_text(), "hi");
}

TEST_F(StandIn, MeshAndClipFactsComeFromTheirFiles) {
  auto gltf = convert("mesh.generate", {file("model", "glTF\x02\0\0\0")});
  ASSERT_TRUE(gltf.has_value()) << gltf.error();
  // Nothing was passed as data, so these facts come from the file alone.
  EXPECT_EQ(core::compact_json(gltf->data), R"({"facts":{"model_kind":"model/gltf-binary"}})");
  auto fbx = convert("mesh.generate", {file("model", "Kaydara FBX Binary  \0", "model/fbx")});
  ASSERT_TRUE(fbx.has_value()) << fbx.error();
  EXPECT_EQ(fbx->output("model")->media_type, "model/fbx");

  core::test::Bytes clip = core::test::read_fixture("h264.mp4");
  // Stops here if the fixture could not be read, so that a missing file is not mistaken for a clip
  // that was refused.
  ASSERT_FALSE(clip.empty());
  auto video = convert("video.generate", {file("video", std::string(clip.begin(), clip.end()))});
  ASSERT_TRUE(video.has_value()) << video.error();
  // The numbers agree with each other: 0.125 seconds at 24 frames per second is 3 frames.
  EXPECT_EQ(core::compact_json(video->data),
            R"({"facts":{"width":16,"height":16,"duration_seconds":0.125,"fps":24}})");
  EXPECT_EQ(video->output("video")->media_type, "video/mp4");
  // Only the opening is compared, because the rest is the clip reader's own reason.
  EXPECT_TRUE(refusal("video.generate", {file("video", png_)}).starts_with(
      "the answer's video is not a clip ZU can read: the clip cannot be read: "));
}

TEST_F(StandIn, TheRouteAdaptersCheckElseTheGenericOne) {
  // No adapter for the route: the generic check reads the bytes.
  EXPECT_EQ(refusal("image.generate", {file("image", "GIF89a......")}), "the answer is image/gif, not image/png");
  // The route's adapter judges instead; this one only asks for an image output.
  EXPECT_EQ(refusal("image.generate", {file("image", "GIF89a......")}, "null", "fake"), "(accepted)");
  // The fake adapter wants an output called image, so a file named picture fails under provider
  // fake. The next call sends the same file under p, where no adapter is registered, and it
  // passes.
  EXPECT_EQ(refusal("x.paint", {file("picture", "b", "image/png")}, "null", "fake"), "the answer has no image");
  auto unknown = convert("x.paint", {file("picture", "b", "image/png")}, R"({"any": [1]})");
  ASSERT_TRUE(unknown.has_value());
  // For a capability that is not built in there is no data shape to hold the answer to, so any
  // JSON goes through unchanged.
  EXPECT_EQ(core::compact_json(unknown->data), R"({"any":[1]})");
  EXPECT_EQ(unknown->output("picture")->media_type, "image/png");

  runtime::CallInput structured =
      testing::call_input("structured.generate", R"({"prompt": "p", "schema": {"type": "object", "required": ["a"]}})");
  // The value inside json is held against the schema of the request: {"a": 1} has the required
  // member a, while the empty object after it does not.
  EXPECT_TRUE(stand_in_output(registry_, structured, {}, core::parse_json(R"({"json": {"a": 1}})").value()).has_value());
  auto violated = stand_in_output(registry_, structured, {}, core::parse_json(R"({"json": {}})").value());
  ASSERT_FALSE(violated.has_value());
  EXPECT_TRUE(violated.error().starts_with("the answer: ")) << violated.error();
}

TEST_F(StandIn, NamesKindsAndMessagesAreShownSafely) {
  const std::string key(kStandInKey);
  struct Case {
    std::string capability;
    std::vector<StandInFile> files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"image.generate", {file("image", png_), file("bad\nname", "x")}, "image.generate returns no file named 'bad\\nname'"},
      {"image.generate", {file("image", png_), file(key, "x")}, "image.generate returns no file named '[redacted]'"},
      {"image.generate", {file("image", png_, "image/" + key)}, "image is 'image/[redacted]', not image/png"},
      {"image.generate", {file("image", png_, "image/png\x1b[2J")}, "image is 'image/png\\x1b[2J', not image/png"},
      {"x.paint", {file("picture", "b", "Image/" + key)}, "picture is 'Image/[redacted]', not a kind"},
      {"x.paint", {file("pic " + key, "b")}, "'pic [redacted]' has no kind, and x.paint names none for it"},
  };
  for (const Case& c : cases) {
    const std::string got = refusal(c.capability, c.files);
    EXPECT_EQ(got, c.error) << c.capability;
    // Holds even if an expected text in the table is later edited to contain the key by mistake.
    EXPECT_EQ(got.find(key), std::string::npos);
  }
  // A long name is cut to 96 characters, after its secrets went: no cut leaves part of a key behind.
  std::string words;
  // Gives 20 times 4, or 80 characters, so the 27-character key covers positions 80 to 106 and
  // straddles the limit of 96. Cutting first would keep its first 16 characters, el-planted-01234,
  // which the redactor could no longer match against the whole key.
  for (int i = 0; i < 20; ++i) words += "a b ";
  std::string tail;
  for (int i = 0; i < 50; ++i) tail += " z";
  const std::string got = refusal("image.generate", {file("image", png_), file(words + key + tail, "x")});
  const std::string shown = got.substr(std::string("image.generate returns no file named ").size());
  // The 80 characters of words, 10 of [redacted] and 4 of the tail make 94, and the ellipsis
  // brings it to 95, within the limit.
  EXPECT_EQ(shown, "'" + words + "[redacted] z z…");
  // Looks for the beginning of the key and not the whole of it, since a cut would leave just such
  // a piece.
  EXPECT_EQ(got.find("el-planted"), std::string::npos);
}

TEST(CheckStandInRequest, KnownCapabilitiesOnly) {
  EXPECT_EQ(check_stand_in_request("image.generate", core::parse_json(R"({"seed": 1})").value()).error(),
            "image.generate takes no member seed");
  EXPECT_TRUE(check_stand_in_request("image.generate", core::parse_json(R"({"prompt": "p"})").value()).has_value());
  // With no known request shape for x.paint, even an array is let through.
  EXPECT_TRUE(check_stand_in_request("x.paint", core::parse_json("[1]").value()).has_value());
}

}  // namespace
}  // namespace zu::providers
