// Port and param names, and declared port maps read through a port type parser.

#include <gtest/gtest.h>

#include <vector>

#include "core/project/port_map.hpp"

namespace zu::core {
namespace {

// Stands in for the node spec's parser: knows two kinds and refuses the rest in its own words.
std::expected<std::string, std::string> parse(const std::string& text) {
  if (text == "image" || text == "text?") return "parsed " + text;
  return std::unexpected("port '" + text + "' is not kind, kind[], kind{} with an optional ?");
}

using Declared = std::vector<std::pair<std::string, std::string>>;

TEST(CheckPortName, LowerSnakeWords) {
  for (std::string_view good : {"prompt", "image_2", "a", "a_"}) EXPECT_TRUE(check_port_name("t", "input", good)) << good;
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"Prompt", "image.resize: input name 'Prompt' must be a lower_snake word"},
      {"2x", "image.resize: input name '2x' must be a lower_snake word"},
      {"_x", "image.resize: input name '_x' must be a lower_snake word"},
      {"image-out", "image.resize: input name 'image-out' must be a lower_snake word"},
      {"", "image.resize: input name '' must be a lower_snake word"},
      {"it's", "image.resize: input name \"it's\" must be a lower_snake word"},
  };
  for (const auto& [name, message] : bad) EXPECT_EQ(check_port_name("image.resize", "input", name).error(), message);
  EXPECT_EQ(check_port_name("t", "param", "Size").error(), "t: param name 'Size' must be a lower_snake word");
}

TEST(ReadPortMap, DeclaredOrderAndFirstRefusal) {
  auto map = read_port_map("t", "output", Declared{{"b", "image"}, {"a", "text?"}}, parse);
  ASSERT_TRUE(map) << map.error();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->begin()->first, "b");
  EXPECT_EQ(map->begin()->second, "parsed image");
  EXPECT_TRUE(read_port_map("t", "input", Declared{}, parse)->empty());
  // The name is checked before the type; a parser refusal comes back unchanged.
  EXPECT_EQ(read_port_map("t", "input", Declared{{"ok", "image"}, {"Bad", "nope"}}, parse).error(),
            "t: input name 'Bad' must be a lower_snake word");
  EXPECT_EQ(read_port_map("t", "input", Declared{{"ok", "image"}, {"pic", "img"}, {"Bad", "x"}}, parse).error(),
            "port 'img' is not kind, kind[], kind{} with an optional ?");
}

}  // namespace
}  // namespace zu::core
