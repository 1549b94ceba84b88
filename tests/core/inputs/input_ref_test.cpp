// References to another workflow's inputs, resolved inside the home folder only.

#include <gtest/gtest.h>

#include "../temp_tree.hpp"
#include "core/inputs/input_ref.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Puts the found declaration or the error message into one text, so that both outcomes can be
// compared in the same way.
std::string resolved(const fs::path& home, std::string_view reference) {
  auto r = resolve_input_ref(home, reference);
  return r ? compact_json(*r) : r.error().message;
}

class InputRefTest : public ::testing::Test {
 protected:
  // The home folder is `p`, and `other` lies beside it. `escape.yaml` and `outdir` are links that
  // lead out of the home, while `inside.yaml` links to a file within it, so following links and
  // leaving the folder can be tested apart.
  void SetUp() override {
    t.write("p/shared.yaml", "inputs:\n  x: {type: integer, default: 2}\n  list: [{type: string}]\n");
    t.write("p/sub/deep.yaml", "inputs: {y: {type: string}}\n");
    t.write("other/x.yaml", "a: {type: string}\n");
    t.write("p/marked.yaml", "inputs: {m: {type: string, default: {missing: true}}}\n");
    t.write("p/broken.yaml", "inputs: [\n");
    t.link("p/escape.yaml", t / "other/x.yaml");
    t.link("p/inside.yaml", "sub/deep.yaml");
    t.link("p/outdir", t / "other");
    home = t / "p";
  }
  TempTree t;
  fs::path home;
};

TEST_F(InputRefTest, FindsTheDeclaration) {
  EXPECT_EQ(resolved(home, "shared.yaml#/inputs/x"), R"({"type":"integer","default":2})");
  // Empty segments in the part after `#` are skipped, so doubled slashes change nothing.
  EXPECT_EQ(resolved(home, "shared.yaml#//inputs//x"), R"({"type":"integer","default":2})");
  // `..` is allowed as long as the path it leads to is still inside the home.
  EXPECT_EQ(resolved(home, "sub/../shared.yaml#/inputs/x"), R"({"type":"integer","default":2})");
  EXPECT_EQ(resolved(home, "sub/deep.yaml#/inputs/y"), R"({"type":"string"})");
  EXPECT_EQ(resolved(home, "inside.yaml#/inputs/y"), R"({"type":"string"})");  // a link that stays inside
  EXPECT_NE(resolved(home, "shared.yaml#/").find("\"inputs\""), std::string::npos);  // the whole document
}

TEST_F(InputRefTest, Refusals) {
  // The part after `#` must begin with `/`, and lists cannot be entered by index. `../p2` begins
  // with the same letters as the home `p`, so comparing plain text prefixes would wrongly take it
  // as inside. It does not exist either, which shows that the outside check comes before the file
  // is looked for.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"shared.yaml", "$ref shared.yaml names nothing"},
      {"#/inputs/x", "$ref #/inputs/x names nothing"},
      {"shared.yaml#", "$ref shared.yaml# names nothing"},
      {"shared.yaml#inputs/x", "$ref shared.yaml#inputs/x names nothing"},
      {"shared.yaml#/inputs/list/0", "$ref shared.yaml#/inputs/list/0 names nothing"},
      {"shared.yaml#/inputs/none", "$ref shared.yaml#/inputs/none names nothing"},
      {"shared.yaml#/inputs/x#y", "$ref shared.yaml#/inputs/x#y names nothing"},
      {"/etc/x.yaml#/a", "$ref /etc/x.yaml#/a: /etc/x.yaml is outside the project"},
      {"../other/x.yaml#/a", "$ref ../other/x.yaml#/a: ../other/x.yaml is outside the project"},
      {"escape.yaml#/a", "$ref escape.yaml#/a: escape.yaml is outside the project"},
      {"outdir/x.yaml#/a", "$ref outdir/x.yaml#/a: outdir/x.yaml is outside the project"},
      {"../p2/x.yaml#/a", "$ref ../p2/x.yaml#/a: ../p2/x.yaml is outside the project"},
      {"missing.yaml#/a", "missing.yaml: no such file"},
      {"marked.yaml#/inputs/m",
       "marked.yaml: $ref marked.yaml#/inputs/m.default: an object holding only `missing` in this shape is "
       "reserved for ZU's own values"},
  };
  for (const auto& [reference, message] : cases) EXPECT_EQ(resolved(home, reference), message) << reference;
  // Kept apart from the table because the YAML parser's wording follows the file name.
  auto broken = resolve_input_ref(home, "broken.yaml#/inputs");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("broken.yaml:")) << broken.error().message;
  EXPECT_EQ(resolve_input_ref(home, "escape.yaml#/a").error().error_class, ErrorClass::Input);
}

TEST_F(InputRefTest, AHomeGivenThroughALinkIsItsRealFolder) {
  // If the real path of a file were compared with the link's own path, `shared.yaml` would seem to
  // lie outside. The home must be resolved first, and a link that leads out is still refused.
  t.link("home-link", home);
  EXPECT_EQ(resolved(t / "home-link", "shared.yaml#/inputs/x"), R"({"type":"integer","default":2})");
  EXPECT_EQ(resolved(t / "home-link", "escape.yaml#/a"), "$ref escape.yaml#/a: escape.yaml is outside the project");
}

TEST_F(InputRefTest, TheResolverFindsItsHomeOnce) {
  // Raised by the lookup below. Two references to different files must leave it at 1, so the home
  // is remembered after the first use.
  int lookups = 0;
  HomeRefResolver lazy([&]() -> Result<fs::path> {
    ++lookups;
    return home;
  });
  auto schema = build_input_schema(
      *load_yaml("{a: {$ref: 'shared.yaml#/inputs/x'}, b: {$ref: 'sub/deep.yaml#/inputs/y'}}", "t"), &lazy);
  ASSERT_TRUE(schema) << schema.error().message;
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(compact_json(*schema->find("properties")),
            R"({"a":{"default":2,"type":"integer"},"b":{"type":"string"}})");  // keywords first, then type

  // A failure to find the home reaches the caller unchanged, with neither the input's name nor the
  // reference put in front.
  HomeRefResolver failing([]() -> Result<fs::path> { return fail(ErrorClass::Document, "ve.veve: bad"); });
  auto r = build_input_schema(*load_yaml("{a: {$ref: 'shared.yaml#/inputs/x'}}", "t"), &failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ve.veve: bad");
}

}  // namespace
}  // namespace zu::core
