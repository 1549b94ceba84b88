// A group's inputs: defaults, files bound through the caller's binder, validation once values are
// known, and matrix combinations.

#include <gtest/gtest.h>

#include "core/inputs/group_inputs.hpp"
#include "core/inputs/input_validation.hpp"
#include "core/inputs/input_values.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

using testing::schema_of;
using testing::Y;

// Binds any text to a file of that name, refusing texts that begin with "bad".
class NamingBinder : public FileBinder {
 public:
  // Each text and kind handed to bind, in call order, so a test can tell which values reached the
  // binder and which passed it by.
  std::vector<std::pair<std::string, std::string>> asked;
  // The call is recorded before the text is judged, so a refused text is counted too. The returned
  // FileRef gets a name and a kind but no key, digest or path.
  std::expected<FileRef, std::string> bind(std::string_view text, std::string_view kind) override {
    asked.emplace_back(text, kind);
    if (text.starts_with("bad")) return std::unexpected("no input file " + std::string(text));
    FileRef f;
    f.name = std::string(text);
    f.kind = std::string(kind);
    return f;
  }
};

// A file value with only its name set, standing for one that existed before binding. Any such name
// turning up in `asked` would mean a finished file was bound a second time.
FileRef made(std::string name) {
  FileRef f;
  f.name = std::move(name);
  return f;
}

class GroupInputsTest : public ::testing::Test {
 protected:
  // One required file, one list that may be null and one number with both a default and a lower
  // bound, so that `count: 0` is a value only validation objects to.
  JsonValue schema = schema_of(
      "{image: {type: file, kind: image}, refs: {type: files, optional: true}, count: {type: integer, default: 1, "
      "minimum: 1}}");
  NamingBinder binder;
  Value values(std::string_view yaml) { return input_value_from_json(Y(yaml)); }
};

TEST_F(GroupInputsTest, TextsBecomeFilesAndDefaultsAreFilled) {
  auto g = bind_group_inputs(schema, values("{image: a.png}"), binder);
  // The streamed `g.errors[0]` is evaluated only when the expectation fails, so an empty error
  // list is never indexed.
  EXPECT_TRUE(g.errors.empty()) << g.errors[0];
  // `refs` is optional without a default and becomes null, while `count` takes its default of 1.
  // File values display as their names.
  EXPECT_EQ(value_display(g.value), "{'image': 'a.png', 'refs': None, 'count': 1}");
  ASSERT_TRUE(g.value.find("image")->is_file());
  EXPECT_EQ(g.value.find("image")->as_file().kind, "image");
  // Only the given image is bound; the null filled in for `refs` is not offered to the binder.
  EXPECT_EQ(binder.asked.size(), 1u);
}

TEST_F(GroupInputsTest, FilesMadeEarlierAreKeptAndListsMix) {
  ValueObject v;
  v.insert_or_assign("image", Value(made("made.png")));
  // A text, a finished file and a number in one list: each of the three ways an element can
  // arrive.
  v.insert_or_assign("refs", Value(ValueList{Value("x.png"), Value(made("y.png")), Value(3)}));
  auto g = bind_group_inputs(schema, Value(v), binder);
  EXPECT_TRUE(g.errors.empty());
  const ValueList& refs = g.value.find("refs")->as_list();
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_TRUE(refs[0].is_file() && refs[1].is_file() && refs[2].is_file());
  // A number is turned into its text before binding, so 3 asks for a file called "3".
  EXPECT_EQ(refs[2].as_file().name, "3");
  EXPECT_FALSE(refs[0].as_file().key);
  // `y.png` and `made.png` are absent because they were files already. The kind is "file" since
  // `refs` declares none.
  EXPECT_EQ(binder.asked, (std::vector<std::pair<std::string, std::string>>{{"x.png", "file"}, {"3", "file"}}));

  // One text or one File for a files input is a list of one, as from --inputs or a flag, and passes
  // the workflow's own validation.
  auto single = bind_group_inputs(schema, values("{image: a.png, refs: r.png}"), binder);
  EXPECT_TRUE(single.errors.empty()) << single.errors[0];
  ASSERT_TRUE(single.value.find("refs")->is_list());
  ASSERT_EQ(single.value.find("refs")->as_list().size(), 1u);
  EXPECT_EQ(single.value.find("refs")->as_list()[0].as_file().name, "r.png");
  // `v` still holds the finished image from above, so only `refs` changes here: a lone file is
  // wrapped into a list of one.
  v.insert_or_assign("refs", Value(made("y.png")));
  auto file = bind_group_inputs(schema, Value(v), binder);
  EXPECT_TRUE(file.errors.empty()) << file.errors[0];
  EXPECT_EQ(value_display(*file.value.find("refs")), "['y.png']");
}

TEST_F(GroupInputsTest, PendingValuesSkipValidation) {
  ValueObject v;
  // A single pending value puts off validation of the whole group: `count` is 0, below its minimum
  // of 1, and still no error is reported.
  v.insert_or_assign("image", Value::pending(ValueIdentity{"d", {"step#1"}}));
  v.insert_or_assign("count", Value(0));
  auto g = bind_group_inputs(schema, Value(v), binder);
  EXPECT_TRUE(g.errors.empty());
  EXPECT_TRUE(g.value.find("image")->is_pending());
  // The pending image must pass through untouched, as it has no text yet that could name a file.
  EXPECT_TRUE(binder.asked.empty());

  // The same `count: 0` is kept while the image becomes known, so the error that now appears comes
  // from validation no longer being skipped.
  v.insert_or_assign("image", Value("a.png"));
  g = bind_group_inputs(schema, Value(v), binder);
  EXPECT_EQ(g.errors, std::vector<std::string>{"inputs.count: 0 is less than the minimum of 1"});
  EXPECT_TRUE(g.value.find("image")->is_file());  // bound values stay beside the problem
}

TEST_F(GroupInputsTest, ABinderErrorReturnsTheCallersValues) {
  // The binder's message becomes the only error and the value falls back to what was passed in, so
  // neither `refs` nor `count` is filled.
  auto g = bind_group_inputs(schema, values("{image: bad.png}"), binder);
  EXPECT_EQ(g.errors, std::vector<std::string>{"no input file bad.png"});
  EXPECT_EQ(value_display(g.value), "{'image': 'bad.png'}");  // no defaults
}

TEST_F(GroupInputsTest, MissingIsNamedMissing) {
  ValueObject v;
  // A missing value is not skipped like a pending one. It goes to the binder as the text
  // "MISSING", which lets the binder's answer name it.
  v.insert_or_assign("image", Value::missing());
  bind_group_inputs(schema, Value(v), binder);
  ASSERT_EQ(binder.asked.size(), 1u);
  EXPECT_EQ(binder.asked[0].first, "MISSING");
}

// An input that may be left out and carries no default (an optional reference brings none) is null
// inside the group; a required one left out stays missing beside its problem.
TEST(GroupInputsLeftOut, OptionalWithoutADefaultIsNullRequiredStaysMissing) {
  // `maybe` is typed as plain string and is merely absent from `required`. The null filled in for
  // it must not be held against that type, or the first call below would report an error.
  const JsonValue schema =
      Y("{type: object, properties: {need: {type: string}, maybe: {type: string}}, required: [need]}");
  NamingBinder binder;
  auto given = bind_group_inputs(schema, input_value_from_json(Y("{need: a}")), binder);
  EXPECT_TRUE(given.errors.empty()) << given.errors[0];
  EXPECT_EQ(value_display(given.value), "{'need': 'a', 'maybe': None}");

  // With nothing given, the single problem is about `need`, and the displayed value has an entry
  // for `maybe` alone: no null is made up for a required input.
  auto bare = bind_group_inputs(schema, input_value_from_json(Y("{}")), binder);
  ASSERT_EQ(bare.errors.size(), 1u);
  EXPECT_EQ(value_display(bare.value), "{'maybe': None}");
}

// At the top level null and booleans are written in JSON style and a file is its name. Inside a
// list the display form takes over, so the text `a` gains quotes.
TEST(GroupValueText, Texts) {
  EXPECT_EQ(group_value_text(Value(nullptr)), "null");
  EXPECT_EQ(group_value_text(Value(false)), "false");
  EXPECT_EQ(group_value_text(Value(2.5)), "2.5");
  EXPECT_EQ(group_value_text(Value(made("f.png"))), "f.png");
  EXPECT_EQ(group_value_text(input_value_from_json(testing::Y("[1, a]"))), "[1, 'a']");
  EXPECT_EQ(group_value_text(Value::failed("x")), "Failed('x')");
}

TEST(ValueHasFailedOrPending, AtAnyDepth) {
  Collection c;
  // The failed value sits two levels down, in a collection entry within a list, so a check of the
  // outer list's own elements would not find it.
  c.entries.push_back({"k", Value::failed("x")});
  EXPECT_TRUE(value_has_failed_or_pending(Value(ValueList{Value(1), Value(c)})));
  // A missing value is neither failed nor pending, so it must not trip the check, and nor must a
  // file.
  EXPECT_FALSE(value_has_failed_or_pending(Value(ValueList{Value::missing(), Value(made("a"))})));
}

TEST(MatrixCombinations, LastAxisFastest) {
  // Joins the combinations without a separator, so that one text comparison covers their number,
  // their order and the order of values inside each.
  const auto show = [](const std::vector<std::vector<Value>>& combos) {
    std::string out;
    for (const auto& c : combos) out += value_display(Value(ValueList(c.begin(), c.end())));
    return out;
  };
  EXPECT_EQ(show(matrix_combinations({{Value("a1"), Value("a2")}, {Value("b1"), Value("b2")}})),
            "['a1', 'b1']['a1', 'b2']['a2', 'b1']['a2', 'b2']");
  EXPECT_EQ(show(matrix_combinations({{Value("x"), Value("y")}})), "['x']['y']");
  // No axes still give one combination, the empty one, whereas a single empty axis gives none at
  // all: 1 x 0 x 1 = 0.
  EXPECT_EQ(matrix_combinations({}).size(), 1u);
  EXPECT_TRUE(matrix_combinations({{Value(1)}, {}, {Value(2)}}).empty());
}

}  // namespace
}  // namespace zu::core
