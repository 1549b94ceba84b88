/*
 * Checks the parsing and formatting of instance ids: a path, a "#", then take numbers joined by
 * dots. The path is read from its start, so separators inside a bracketed key do not end it. Each
 * id in the first table must come back unchanged from text(), and its declared path is the path
 * without the bracketed keys.
 */
#include "core/value/instance_id.hpp"

#include <gtest/gtest.h>

namespace zu::core {
namespace {

TEST(InstanceId, ReadsFromItsStartABracketAtATime) {
  struct Case {
    std::string_view text;
    std::string_view path;
    std::vector<std::uint32_t> takes;
    std::string_view declared;
  };
  const Case cases[] = {
      {"logo#2.1", "logo", {2, 1}, "logo"},
      {"entity['ada'].draw#1", "entity['ada'].draw", {1}, "entity.draw"},
      // A key may hold what the id is made of: "#", ".", brackets and escaped quotes.
      {"entity['a#b'].draw#2", "entity['a#b'].draw", {2}, "entity.draw"},
      {R"(draw['it\'s #1']#3)", R"(draw['it\'s #1'])", {3}, "draw"},
      {R"(draw['a\\']#1)", R"(draw['a\\'])", {1}, "draw"},
      {"m['x.y']['[z]'].s#1.4294967295", "m['x.y']['[z]'].s", {1, 4294967295u}, "m.s"},
      {R"(g["a]#b"].s#4)", R"(g["a]#b"].s)", {4}, "g.s"},
      {"scenes[<item>].hero#1", "scenes[<item>].hero", {1}, "scenes.hero"},
      {"logo#", "logo", {}, "logo"},
  };
  for (const Case& c : cases) {
    std::optional<InstanceId> id = parse_instance_id(c.text);
    ASSERT_TRUE(id) << c.text;
    EXPECT_EQ(id->path, c.path) << c.text;
    EXPECT_EQ(id->takes, c.takes) << c.text;
    EXPECT_EQ(id->declared_path(), c.declared) << c.text;
    EXPECT_EQ(id->text(), c.text);
  }
  // A leading plus is accepted but not kept: text() would give "hero#7", so this id cannot stand
  // in the table above, which asks for the same text back.
  EXPECT_EQ(parse_instance_id("hero#+7")->takes, std::vector<std::uint32_t>{7});
}

TEST(InstanceId, RefusesWhatIsNoId) {
  // In turn: no "#" outside a key, a take that is no number or is empty, a negative one,
  // 4294967296 as one past the 32-bit maximum, a second "#", an empty take in the middle, and
  // brackets or quotes not properly closed. An empty take list, as in "logo#", is still an id.
  for (std::string_view text :
       {"logo", "entity['a#b'].draw", "logo#x", "logo#2.", "logo#.2", "logo#-1", "logo#4294967296", "logo#1#2",
        "logo#1..2", "draw['open#1", "draw['a'x]#1", "draw[open#1"})
    EXPECT_FALSE(parse_instance_id(text)) << text;
}

TEST(InstanceId, FormatsThePathAndTheTakesJoinedByDots) {
  EXPECT_EQ(format_instance_id("entity['ada'].draw", {1}), "entity['ada'].draw#1");
  EXPECT_EQ(format_instance_id("logo", {2, 1}), "logo#2.1");
  // A take of 0 is written like any other number.
  EXPECT_EQ((InstanceId{"a['#']", {3, 0}}).text(), "a['#']#3.0");
}

}  // namespace
}  // namespace zu::core
