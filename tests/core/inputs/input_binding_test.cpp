// Binding a run's inputs from inputs files, flags and defaults over a small working folder.

#include <gtest/gtest.h>

#include "../temp_tree.hpp"
#include "core/inputs/input_binding.hpp"
#include "core/inputs/input_validation.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::schema_of;
using testing::TempTree;
using testing::Y;

class BindingTest : public ::testing::Test {
 protected:
  // The three `cat.png` files differ in content, so a digest shows which folder a relative path
  // was read from. The file named `5` serves the input given as a number.
  void SetUp() override {
    wd = t.mkdir("wd");
    t.write("wd/cat.png", "top cat");
    t.write("wd/cfg/cat.png", "cfg cat");
    t.write("wd/cfg/.env", "hidden");
    t.write("wd/shots/cat.png", "shot cat");
    t.write("wd/shots/dog.png", "shot dog");
    t.write("wd/5", "five");
    t.write("wd/d/one.png", "d");
  }
  // Writes the file first and then returns its real path along with the relative name that
  // messages and file names are built from. The folder part of `rel` decides where relative paths
  // inside the text are looked up.
  InputsFile inputs(std::string_view rel, std::string_view text) {
    t.write("wd/" + std::string(rel), text);
    return InputsFile{wd / rel, std::string(rel)};
  }
  // Reads the `schema` member at the time of the call, so a test may replace the schema first.
  // `wd` is the base for flags and defaults, while each inputs file brings its own folder.
  Result<BoundInputs> bind(std::vector<InputsFile> files, FlagValues flags = {}) {
    return bind_input_values(schema, files, flags, wd);
  }
  static std::string shown(const Value& v) { return value_display(v); }

  TempTree t;
  fs::path wd;
  // `shots` expands patterns and `many` does not, `pick` limits a file by name, and `style` is a
  // nested group whose member has a default.
  JsonValue schema = schema_of(
      "{image: {type: file, kind: image, optional: true}, shots: {type: files, glob: true, optional: true}, "
      "count: {type: integer, default: 2}, n: {type: number, optional: true}, "
      "pick: {type: file, enum: [cat.png], default: cat.png}, style: {color: {type: string, default: red}}, "
      "many: {type: files, optional: true}}");
};

TEST_F(BindingTest, DefaultsAloneWhenNothingIsGiven) {
  auto b = bind({});
  ASSERT_TRUE(b) << b.error().message;
  // `given` keeps just what the caller supplied, while `values` adds defaults and nulls, so a
  // default never looks like a choice made by the caller.
  EXPECT_EQ(shown(b->given), "{}");
  EXPECT_EQ(shown(b->values),
            "{'image': None, 'shots': None, 'count': 2, 'n': None, 'pick': 'cat.png', 'style': {'color': 'red'}, 'many': None}");
  EXPECT_EQ(b->values.find("pick")->as_file().digest, sha256_hex("top cat"));  // a default names a file from here
}

TEST_F(BindingTest, PrecedenceAndOrder) {
  auto a = inputs("a.yaml", "count: 3\nn: 1.5\n");
  // The second file names its inputs in the opposite order, to tell replacing a value in place
  // from removing and adding it again.
  auto later = inputs("b.yaml", "n: 2.5\ncount: 4\n");
  auto b = bind({a, later});
  ASSERT_TRUE(b) << b.error().message;
  // The later file wins on values, 4 and 2.5, yet `count` stays first as in the earlier file.
  EXPECT_EQ(shown(b->given), "{'count': 4, 'n': 2.5}");
  FlagValues flags;
  // A flag outranks both files: `n` goes from 2.5 to 9.5, and `count` keeps the 4 from the second
  // file.
  flags.insert_or_assign("n", JsonValue::float_unchecked(9.5));
  b = bind({a, later}, flags);
  ASSERT_TRUE(b);
  EXPECT_EQ(shown(b->given), "{'count': 4, 'n': 9.5}");
  // Given inputs lead in the order they were given; the filled ones follow in schema order,
  // starting with `image`.
  EXPECT_TRUE(shown(b->values).starts_with("{'count': 4, 'n': 9.5, 'image': None"));
}

TEST_F(BindingTest, FilesAreReadWhereTheyWereWritten) {
  auto b = bind({inputs("cfg/run.yaml", "image: cat.png\n")});
  ASSERT_TRUE(b) << b.error().message;
  // This reference points into `b`, so it has to be read before `b` is assigned again further
  // down.
  const FileRef& from_file = b->values.find("image")->as_file();
  EXPECT_EQ(from_file.name, "cfg/cat.png");
  EXPECT_EQ(from_file.digest, sha256_hex("cfg cat"));
  // The schema declares the kind `image`, but the type recognised for a .png file takes its place.
  EXPECT_EQ(from_file.kind, "image/png");
  EXPECT_FALSE(from_file.key);
  // `given` holds the bound file too, not the text from the inputs file.
  EXPECT_EQ(b->given.find("image")->as_file().digest, from_file.digest);

  FlagValues flags;
  // The same text as in the inputs file above, now given as a flag: it is read from the working
  // folder, so the digest is that of "top cat" and the name has no `cfg/` in front.
  flags.insert_or_assign("image", JsonValue("cat.png"));
  b = bind({}, flags);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->values.find("image")->as_file().name, "cat.png");
  EXPECT_EQ(b->values.find("image")->as_file().digest, sha256_hex("top cat"));

  flags.insert_or_assign("image", JsonValue(5));  // the number 5 names a file called 5
  EXPECT_EQ(bind({}, flags)->values.find("image")->as_file().digest, sha256_hex("five"));
}

TEST_F(BindingTest, FilesInputsListsGlobsAndKeys) {
  auto b = bind({inputs("in.yaml", "shots: shots/*.png\nmany: [cfg/.env, shots/cat.png]\n")});
  ASSERT_TRUE(b) << b.error().message;
  // `shots` and `many` refer into `b` and must not be used once `b` is assigned again.
  const ValueList& shots = b->values.find("shots")->as_list();
  ASSERT_EQ(shots.size(), 2u);
  // Matches come sorted by name, cat before dog, and each carries a key: its display name without
  // the extension.
  EXPECT_EQ(shots[0].as_file().name, "shots/cat.png");
  EXPECT_EQ(shots[0].as_file().key, "shots/cat");
  EXPECT_EQ(shots[1].as_file().name, "shots/dog.png");
  const ValueList& many = b->values.find("many")->as_list();
  EXPECT_EQ(many[0].as_file().key, "cfg/.env");  // a hidden file keeps its whole name

  // Two edge cases at once: one text for a files input becomes a list of one, and a pattern that
  // matches nothing is an empty list, not an error.
  b = bind({inputs("in.yaml", "many: shots/cat.png\nshots: none/*.png\n")});
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->values.find("many")->as_list().size(), 1u);
  EXPECT_TRUE(b->values.find("shots")->as_list().empty());

  // Without glob a pattern is one path.
  auto no_glob = bind({inputs("in.yaml", "many: shots/*.png\n")});
  ASSERT_FALSE(no_glob);
  // The inputs file lies directly in the working folder, so the name in the message has no folder
  // in front.
  EXPECT_EQ(no_glob.error().message, "no file shots/*.png");
}

TEST_F(BindingTest, DefaultsAreResolvedFromTheWorkingFolderAndNeverExpanded) {
  // `pics` allows globs, yet its default is taken as one literal path, so binding fails although
  // `d/one.png` would match the pattern.
  schema = schema_of("{img: {type: file, default: d/one.png}, pics: {type: files, glob: true, default: d/*.png}}");
  auto b = bind_input_values(schema, {}, {}, wd);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "no file d/*.png");
  schema = schema_of("{img: {type: file, default: d/one.png}, pics: {type: files, default: [d/one.png]}}");
  b = bind_input_values(schema, {}, {}, wd);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->values.find("img")->as_file().name, "d/one.png");
  // Files that come from a default list get keys in the same way as given ones.
  EXPECT_EQ(b->values.find("pics")->as_list()[0].as_file().key, "d/one");
}

TEST_F(BindingTest, ValidationSeesFileNames) {
  // The enum lists `cat.png` and still accepts `shots/cat.png`, because validation sees the last
  // segment of a file's name. The refusal below quotes `dog.png` for the same reason.
  EXPECT_TRUE(bind({inputs("in.yaml", "pick: shots/cat.png\n")}));
  auto b = bind({inputs("in.yaml", "pick: shots/dog.png\n")});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "inputs.pick: 'dog.png' is not one of ['cat.png']");
  EXPECT_EQ(b.error().error_class, ErrorClass::Input);
}

TEST_F(BindingTest, InputsWhoseDefaultIsNullMayBeLeftOut) {
  // The enum of `colour` has no null in it, and `name` and `image` have a null default without
  // being marked optional. All three must still be accepted when left out.
  schema = schema_of(
      "{colour: {type: string, enum: [red, green], optional: true}, name: {type: string, default: null}, "
      "image: {type: file, default: null}, size: {type: integer, enum: [1, 2], default: 1}}");
  auto left_out = bind({});
  ASSERT_TRUE(left_out) << left_out.error().message;
  EXPECT_EQ(shown(left_out->values), "{'colour': None, 'name': None, 'image': None, 'size': 1}");
  EXPECT_TRUE(bind({inputs("in.yaml", "colour: green\nname: ada\nimage: cat.png\n")}));

  // Being allowed to leave an input out does not loosen its checks once a value is given. `size`
  // has a default of 1, not null, so an explicit null breaks both its enum and its type, and the
  // two problems are joined with a semicolon.
  const struct {
    std::string file_text;
    std::string message;
  } refused[] = {
      {"colour: blue\n", "inputs.colour: 'blue' is not one of ['red', 'green']"},
      {"name: 3\n", "inputs.name: 3 is not of type 'string'"},
      {"size: 3\n", "inputs.size: 3 is not one of [1, 2]"},
      {"size: null\n", "inputs.size: None is not one of [1, 2]; inputs.size: None is not of type 'integer'"},
  };
  for (const auto& c : refused) {
    auto b = bind({inputs("in.yaml", c.file_text)});
    ASSERT_FALSE(b) << c.file_text;
    EXPECT_EQ(b.error().message, c.message);
  }
}

TEST_F(BindingTest, Refusals) {
  // Unknown names are sorted and reported alone: in the first case the bad `count: x` beside them
  // is not mentioned. Problems with the file's own shape or reserved objects start with the file's
  // name, while problems found by validation start with the input's path.
  const struct {
    std::string file_text;
    std::string message;
    ErrorClass error_class;
  } cases[] = {
      {"zeta: 1\nalpha: 2\ncount: x\n", "no input named alpha, zeta", ErrorClass::Input},
      {"- 1\n", "cfg/run.yaml: an inputs file maps input names to values", ErrorClass::Input},
      {"3\n", "cfg/run.yaml: an inputs file maps input names to values", ErrorClass::Input},
      {"count: {missing: true}\n",
       "cfg/run.yaml: inputs.count: an object holding only `missing` in this shape is reserved for ZU's own values",
       ErrorClass::Input},
      {"count: 0.5\nn: x\n", "inputs.count: 0.5 is not of type 'integer'; inputs.n: 'x' is not of type 'number', 'null'",
       ErrorClass::Input},
      {"image: none.png\n", "no file cfg/none.png", ErrorClass::Input},
      {"shots: /tmp/*.png\n", "/tmp/*.png: a glob pattern is relative to where it is written", ErrorClass::Input},
      {"count: [\n", "cfg/run.yaml:", ErrorClass::Document},
  };
  for (const auto& c : cases) {
    auto b = bind({inputs("cfg/run.yaml", c.file_text)});
    ASSERT_FALSE(b) << c.file_text;
    // An expected message that ends in a colon is only a prefix, since the rest is the YAML
    // parser's own wording. The other messages must match in full.
    if (c.message.ends_with(':'))
      EXPECT_TRUE(b.error().message.starts_with(c.message)) << b.error().message;
    else
      EXPECT_EQ(b.error().message, c.message);
    EXPECT_EQ(b.error().error_class, c.error_class) << c.file_text;
  }
  // This path was never written. A file that cannot be found is an Io error, unlike one that is
  // found but cannot be parsed, which is a Document error.
  auto missing = bind({InputsFile{wd / "cfg/none.yaml", "cfg/none.yaml"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cfg/none.yaml: no such file");
  EXPECT_EQ(missing.error().error_class, ErrorClass::Io);
}

// Only the last extension of the last segment is dropped, so `a.tar.gz` becomes `a.tar` and the
// dot in the folder `v1.2` is left alone. A name whose only dot is its first or last character
// stays whole.
TEST(FileKey, StemOfTheLastSegment) {
  EXPECT_EQ(file_key("shots/cat.png"), "shots/cat");
  EXPECT_EQ(file_key(".env"), ".env");
  EXPECT_EQ(file_key("cat."), "cat.");
  EXPECT_EQ(file_key("cfg/.env"), "cfg/.env");
  EXPECT_EQ(file_key("v1.2/cat"), "v1.2/cat");
  EXPECT_EQ(file_key("a.tar.gz"), "a.tar");
}

// Scalars give plain text without quotes, and 2.50 is written in its shortest form. A mapping
// becomes compact JSON with its keys sorted, so `b` before `a` in the source comes out as `a`,
// `b`.
TEST(ValueText, PathTextsOfValues) {
  EXPECT_EQ(value_text(Y("null")), "null");
  EXPECT_EQ(value_text(Y("true")), "true");
  EXPECT_EQ(value_text(Y("2.50")), "2.5");
  EXPECT_EQ(value_text(Y("x")), "x");
  EXPECT_EQ(value_text(Y("{b: 1, a: [x]}")), R"({"a":["x"],"b":1})");
}

}  // namespace
}  // namespace zu::core
