// File values of input paths, the path texts of binding, and glob patterns over small trees.

#include <gtest/gtest.h>

#include "../temp_tree.hpp"
#include "core/inputs/glob.hpp"
#include "core/inputs/input_files.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

TEST(InputFileValue, KindsAndContent) {
  TempTree t;
  t.write("notes.txt", "ten bytes!");
  // Large enough that its content is not loaded; the size is still recorded, as checked below.
  t.write("big.txt", std::string(2000000, 'a'));
  t.write("data.json", "{\"a\": [1, 2]}");
  t.write("model.gltf", "{}");
  t.write("blob.bin", "xx");
  t.write("pic.png", "PNG");

  // The arguments are the path on disk, the name to display and the declared kind. The first two
  // differ here, which shows that `name` and `path` are not taken from each other.
  auto notes = input_file_value(t / "notes.txt", "cfg/notes.txt", "file");
  ASSERT_TRUE(notes) << notes.error().message;
  EXPECT_EQ(notes->kind, "text/plain");
  EXPECT_EQ(std::get<std::string>(notes->content), "ten bytes!");
  EXPECT_EQ(notes->name, "cfg/notes.txt");
  EXPECT_EQ(notes->size, 10u);
  EXPECT_EQ(notes->digest, sha256_hex("ten bytes!"));
  EXPECT_EQ(notes->path, (t / "notes.txt").string());
  // No key is set at this level; keys are given to the elements of a files input.
  EXPECT_FALSE(notes->key);

  auto big = input_file_value(t / "big.txt", "big.txt", "file");
  ASSERT_TRUE(big);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(big->content));
  EXPECT_EQ(big->size, 2000000u);

  auto data = input_file_value(t / "data.json", "data.json", "file");
  ASSERT_TRUE(data);
  // JSON is held parsed, so the spaces of the source are gone when it is written out again. A
  // .gltf file is treated as JSON as well.
  EXPECT_EQ(compact_json(std::get<JsonValue>(data->content)), R"({"a":[1,2]})");
  EXPECT_TRUE(std::holds_alternative<JsonValue>(input_file_value(t / "model.gltf", "m", "file")->content));

  // No type is known for .bin, so a declared `image` stands, while `fi` and an empty kind both end
  // up as `file`.
  EXPECT_EQ(input_file_value(t / "blob.bin", "b", "image")->kind, "image");
  EXPECT_EQ(input_file_value(t / "blob.bin", "b", "file")->kind, "file");
  EXPECT_EQ(input_file_value(t / "blob.bin", "b", "fi")->kind, "file");
  EXPECT_EQ(input_file_value(t / "blob.bin", "b", "")->kind, "file");
  // A recognised extension outranks the declared kind, even one as different as `json`.
  EXPECT_EQ(input_file_value(t / "pic.png", "p", "json")->kind, "image/png");
  // The absolute form keeps ".." and drops ".".
  t.mkdir("sub");
  // The folder `sub` has to exist, because the system walks through it before `..` leads back up.
  // Keeping `..` matters where a folder is a link, as its parent may then be somewhere else.
  EXPECT_EQ(input_file_value(t.root() / "." / "sub/../pic.png", "p", "file")->path, (t / "sub/../pic.png").string());
}

TEST(InputFileValue, Refusals) {
  TempTree t;
  // A folder exists on disk but is not a file, so it gets the same message as a path with nothing
  // there.
  t.mkdir("folder");
  t.write("bad.json", "{\"a\": ");
  // The text has the shape of a digest, 64 characters, which makes the object look like a stored
  // file value and therefore reserved.
  t.write("marker.json", "{\"file\": \"" + std::string(64, 'a') + "\"}");
  // The byte E9 opens a three-byte sequence in UTF-8, and here the text ends right after it.
  t.write("latin.txt", "caf\xe9");
  const struct {
    std::string rel, name, message;
    ErrorClass error_class;
  } cases[] = {
      {"none.png", "shots/none.png", "no file shots/none.png", ErrorClass::Input},
      {"folder", "folder", "no file folder", ErrorClass::Input},
      {"bad.json", "cfg/bad.json", "cfg/bad.json: line 1: ", ErrorClass::Input},
      {"marker.json", "m.json", "m.json: an object holding only `file` in this shape is reserved for ZU's own values",
       ErrorClass::Input},
      {"latin.txt", "latin.txt", "latin.txt is not UTF-8 text", ErrorClass::Input},
  };
  for (const auto& c : cases) {
    auto r = input_file_value(t / c.rel, c.name, "file");
    ASSERT_FALSE(r) << c.rel;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    EXPECT_EQ(r.error().error_class, c.error_class) << c.rel;
  }
}

TEST(PathTexts, JoinNamesAndResolvers) {
  // Slashes at the end of the prefix are dropped, an empty prefix adds nothing, and an absolute
  // path ignores the prefix.
  EXPECT_EQ(display_join("cfg//", "a.png"), "cfg/a.png");
  EXPECT_EQ(display_join("", "a.png"), "a.png");
  EXPECT_EQ(display_join("cfg", "/abs/a.png"), "/abs/a.png");
  EXPECT_EQ(file_name_text("shots/cat.png"), "cat.png");
  EXPECT_EQ(file_name_text("shots/cat.png/"), "cat.png");
  EXPECT_EQ(file_name_text(".."), "..");
  // A path ending in `..` has no file name to take, so the whole text is kept; the same goes for
  // `/` and the empty text.
  EXPECT_EQ(file_name_text("a/.."), "a/..");
  EXPECT_EQ(file_name_text("/"), "/");
  EXPECT_EQ(file_name_text(""), "");
  EXPECT_EQ(path_slash_text("a//b/./c/"), "a/b/c");
  // A `.` at the very start survives, although one further inside is removed.
  EXPECT_EQ(path_slash_text("./a"), "./a");
  EXPECT_EQ(path_slash_text("/"), "/");

  TempTree t;
  DisplayNameMap names;
  // The context writes into `names` rather than into a copy, so both contexts below share one map
  // keyed by absolute path.
  const InputPathContext context{t / "cfg", "cfg", names};
  const std::string a = resolve_input_path(context, "cat.png");
  EXPECT_EQ(a, (t / "cfg/cat.png").string());
  EXPECT_EQ(names.at(a), "cfg/cat.png");
  const InputPathContext other{t / "cfg", "elsewhere", names};
  // `./cat.png` resolves to the same absolute path as before, so it meets the existing entry and
  // the prefix `elsewhere` is not recorded.
  resolve_input_path(other, "./cat.png");
  EXPECT_EQ(names.at(a), "cfg/cat.png");  // the first name stays
  EXPECT_EQ(resolve_input_path(context, "/abs/x.png"), "/abs/x.png");
  EXPECT_EQ(names.at("/abs/x.png"), "/abs/x.png");

  // The default becomes absolute with its `*` left as it is, and its display name is the text as
  // written.
  const JsonValue d = resolve_default_path(context, JsonValue("d/*.png"));
  EXPECT_EQ(d.as_text(), (t / "cfg/d/*.png").string());
  EXPECT_EQ(names.at(d.as_text()), "d/*.png");  // no prefix for a default
  // Only relative texts are changed: a number or an absolute path comes back equal to what went
  // in.
  EXPECT_EQ(resolve_default_path(context, JsonValue(5)), JsonValue(5));
  EXPECT_EQ(resolve_default_path(context, JsonValue("/x")), JsonValue("/x"));
}

class GlobTest : public ::testing::Test {
 protected:
  // The display names of the matches, in order, or the refusal.
  std::string expand(std::string_view pattern, std::string prefix = "") {
    // A fresh map for each call, because a path keeps the first name it is given and an earlier
    // pattern would otherwise decide the names of a later one.
    DisplayNameMap names;
    const InputPathContext context{t / "base", std::move(prefix), names};
    auto r = expand_glob(context, pattern);
    if (!r) return "error: " + r.error().message;
    std::string out;
    for (const auto& abs : *r) {
      EXPECT_TRUE(abs.starts_with("/")) << abs;
      if (!out.empty()) out += ' ';
      // `at` throws if a match was returned without a display name, so this also checks that each
      // match was named.
      out += names.at(abs);
    }
    return out;
  }
  TempTree t;
};

TEST_F(GlobTest, OrderHiddenFilesDepthAndLinks) {
  // `outside` and `shared` are siblings of `base`, so they can only be reached through the link or
  // through `..`.
  for (auto f : {"base/shots/b.png", "base/shots/a.png", "base/shots/.c.png", "base/top.png", "base/x/y/deep.png",
                 "base/x/skip.txt", "base/a/b.png", "base/a-b.png", "outside/o.png", "shared/s1.png"})
    t.write(f, "");
  t.link("base/linked", t / "outside");
  // Hidden files do match `*`, and `.c.png` sorts first because a dot comes before letters.
  EXPECT_EQ(expand("shots/*.png"), "shots/.c.png shots/a.png shots/b.png");
  // `linked/o.png` is not in the list: `**` does not go through links to folders. Order goes by
  // segment, so `a/b.png` precedes `a-b.png`, although `-` sorts before `/` as a character.
  EXPECT_EQ(expand("**/*.png"), "a/b.png a-b.png shots/.c.png shots/a.png shots/b.png top.png x/y/deep.png");
  EXPECT_EQ(expand("**/**/*.png"), expand("**/*.png"));  // each file once
  EXPECT_EQ(expand("linked/*.png"), "linked/o.png");    // a named link is followed
  EXPECT_EQ(expand("shots/**"), "");                    // folders only
  EXPECT_EQ(expand("./shots//a.png"), "shots/a.png");
  EXPECT_EQ(expand("shots/none.png"), "");
  EXPECT_EQ(expand("../shared/*.png", "cfg"), "cfg/../shared/s1.png");
  EXPECT_EQ(expand("/tmp/*.png"), "error: /tmp/*.png: a glob pattern is relative to where it is written");
  // A segment this long goes past what the expression engine will compile. The refusal gives the
  // whole pattern first and then the segment at fault.
  EXPECT_EQ(expand("shots/" + std::string(200000, '?')),
            "error: shots/" + std::string(200000, '?') + ": " + std::string(200000, '?') + " is not a glob pattern");
}

TEST_F(GlobTest, Classes) {
  // File names made of characters that have a meaning inside a class, plus one that takes two
  // bytes in UTF-8.
  for (auto f : {"base/abc", "base/bcd", "base/]", "base/x", "base/^", "base/-", "base/[abc", "base/é", "base/a.b"})
    t.write(f, "");
  EXPECT_EQ(expand("[!a]*"), "- [abc ] ^ bcd x é");
  // A `]` straight after the opening bracket is a member of the class and does not close it.
  EXPECT_EQ(expand("[]x]"), "] x");
  // A reversed range holds no characters, so it matches nothing. Negated in the next line, it
  // matches any one character, and thus each name of length one; `é` counts as one.
  EXPECT_EQ(expand("[z-a]"), "");
  EXPECT_EQ(expand("[!z-a]"), "- ] ^ x é");
  // Without a closing bracket, `[` stands for itself.
  EXPECT_EQ(expand("[abc"), "[abc");
  // Only `!` negates a class; `^` is an ordinary member.
  EXPECT_EQ(expand("[^]"), "^");
  // A `-` at the end of a class is literal. There is no file called `a`, so only `-` is found.
  EXPECT_EQ(expand("[a-]"), "-");
  EXPECT_EQ(expand("[é]"), "é");
  EXPECT_EQ(expand("a.?"), "a.b");
  // Letter case counts: `abc` and `a.b` are there and do not match.
  EXPECT_EQ(expand("A*"), "");
}

TEST(CompileGlobSegment, Translation) {
  // Inside a segment `**` means no more than `*` and folds into one `.*`. The literal dot is
  // escaped, and `(?s)` lets `.` match a line break in a file name too.
  EXPECT_EQ(glob_segment_expression("a**.png"), "(?s)^a.*\\.png$");
  EXPECT_EQ(glob_segment_expression("[!a-c^]"), "(?s)^[^a-c\\^]$");
  // An expression class cannot be empty, so "matches nothing" is written as the negation of the
  // full range of code points, and its opposite as a plain `.`.
  EXPECT_EQ(glob_segment_expression("[z-a]"), "(?s)^[^\\x00-\\x{10FFFF}]$");
  EXPECT_EQ(glob_segment_expression("[!z-a]"), "(?s)^.$");
  EXPECT_EQ(glob_class_char_text(U'-'), "\\-");
  EXPECT_EQ(glob_class_char_text(U' '), " ");
  EXPECT_EQ(glob_class_char_text(U'é'), "é");
  EXPECT_TRUE(compile_glob_segment("*.png"));
}

}  // namespace
}  // namespace zu::core
