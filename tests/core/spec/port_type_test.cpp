/*
 * Checks the short text form of port types, a kind with an optional shape and an optional mark, in
 * both directions, and the reading of whole port maps. parse_port_type is tested alone first, then
 * through read_port_map, which adds the check of port names and keeps the declared order.
 */
#include "core/spec/port_type.hpp"

#include <gtest/gtest.h>

#include "core/spec/node_spec.hpp"

namespace zu::core {
namespace {

TEST(PortType, ParsesAndWritesBack) {
  struct Case {
    std::string_view text, kind;
    PortShape shape;
    bool optional;
  };
  // The shape suffix comes before the ?. A kind may carry a subtype after a slash, and the subtype
  // may hold dots, plus signs, hyphens and digits, as in x.y+z-1.
  const Case cases[] = {
      {"image", "image", PortShape::Single, false},
      {"image[]?", "image", PortShape::List, true},
      {"image/png{}", "image/png", PortShape::Keyed, false},
      {"model/gltf-binary", "model/gltf-binary", PortShape::Single, false},
      {"annotations?", "annotations", PortShape::Single, true},
      {"json{}?", "json", PortShape::Keyed, true},
      {"text/x.y+z-1[]", "text/x.y+z-1", PortShape::List, false},
  };
  for (const auto& c : cases) {
    const auto type = parse_port_type(c.text);
    ASSERT_TRUE(type) << c.text << ": " << type.error();
    EXPECT_EQ(type->kind, c.kind);
    EXPECT_EQ(type->shape, c.shape) << c.text;
    EXPECT_EQ(type->optional, c.optional) << c.text;
    // Writing the parsed type must give back the very same text, so no part of it may be lost or
    // moved.
    EXPECT_EQ(format_port_type(*type), c.text);
  }
}

TEST(PortType, Refusals) {
  struct Case {
    std::string_view text, message;
  };
  // Two kinds of message show here. A text that breaks the form is quoted whole, with a line feed
  // shown as \n; a text of the right form but of an unknown family is named by its kind alone, so
  // picture/png[] appears as picture/png.
  const Case cases[] = {
      {"Image", "port 'Image' is not kind, kind[], kind{} with an optional ?"},
      {"image?[]", "port 'image?[]' is not kind, kind[], kind{} with an optional ?"},
      {"image[][]", "port 'image[][]' is not kind, kind[], kind{} with an optional ?"},
      {"image/PNG", "port 'image/PNG' is not kind, kind[], kind{} with an optional ?"},
      {"", "port '' is not kind, kind[], kind{} with an optional ?"},
      {"image\n", "port 'image\\n' is not kind, kind[], kind{} with an optional ?"},
      {"img", "port kind 'img' is not one of [annotations, audio, file, image, json, model, text, video]"},
      {"picture/png[]",
       "port kind 'picture/png' is not one of [annotations, audio, file, image, json, model, text, video]"},
  };
  for (const auto& c : cases) {
    const auto type = parse_port_type(c.text);
    ASSERT_FALSE(type) << c.text;
    EXPECT_EQ(type.error(), c.message);
  }
}

TEST(PortType, Family) {
  // The family is the part before the slash, or the whole kind if there is none.
  EXPECT_EQ(port_family("image/png"), "image");
  EXPECT_EQ(port_family("json"), "json");
  EXPECT_EQ(port_family("model/gltf+json"), "model");
}

TEST(PortMap, NamesAndOrder) {
  for (std::string_view good : {"prompt", "image_2", "a"}) EXPECT_TRUE(check_port_name("t", "input", good)) << good;
  for (std::string_view bad : {"Prompt", "2x", "_x", "image-out", ""}) EXPECT_FALSE(check_port_name("t", "input", bad)) << bad;
  EXPECT_EQ(check_port_name("image.resize", "input", "Prompt").error(),
            "image.resize: input name 'Prompt' must be a lower_snake word");

  // b goes in before a, so the checks below can tell declared order from sorted order.
  NameMap<std::string> declared;
  declared.insert_or_assign("b", "image");
  declared.insert_or_assign("a", "text?");
  const auto ports = read_port_map("t", "output", declared);
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_EQ(ports->begin()->first, "b");
  EXPECT_EQ(std::next(ports->begin())->second, (PortType{"text", true, PortShape::Single}));
  EXPECT_TRUE(read_port_map("t", "input", {})->empty());

  // A bad type text is refused in the parser's own words, without label or role.
  declared.insert_or_assign("c", "img");
  EXPECT_EQ(read_port_map("t", "output", declared).error(),
            "port kind 'img' is not one of [annotations, audio, file, image, json, model, text, video]");
  NameMap<std::string> bad_name;
  // image is a valid kind, so the name alone causes this refusal, and here the label and role do
  // open the message.
  bad_name.insert_or_assign("Out", "image");
  EXPECT_EQ(read_port_map("t", "output", bad_name).error(), "t: output name 'Out' must be a lower_snake word");
}

}  // namespace
}  // namespace zu::core
