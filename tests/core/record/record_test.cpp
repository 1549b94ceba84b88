/*
 * Checks the record codecs in both directions: read_with turns parsed JSON into typed values or a
 * refusal, and put turns typed values back into JSON. A codec is a constexpr description, and the
 * same one, such as kSample, serves the reading and the writing tests. The order in which it
 * declares its members matters throughout: it sets the positions in the array form, the order of
 * names in messages and the order of writing. Refusals are compared as whole texts, so both the
 * wording and the order of checks are fixed here. Enums, fixed arrays, untagged unions and
 * labelled records follow, the last with an order of checks of their own.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

#include "core/json/json.hpp"
#include "core/record/codec.hpp"
#include "core/text/escaped.hpp"

namespace zu::core {
namespace {

// A text that does not parse is recorded as a failure, but the test goes on with a default
// JsonValue, so a second mismatch may follow from the same mistake.
JsonValue json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// A record like the protocol's: required, optional and required-nullable members, four of them.
struct Sample {
  std::string name;
  // May be missing or null; both read as empty.
  std::optional<std::string> note;
  std::uint64_t count = 0;
  // Must be present but may be null. The optional comes from the Nullable codec here, whereas for
  // the note it comes from optional_member.
  std::optional<JsonObject> schema;
};

// In the array form name is item 0, note 1, count 2 and schema 3. Moving a member changes which
// arrays are accepted, the texts of the refusals and the written output.
constexpr auto kSample = record<Sample>(
    "struct Sample", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&Sample::name>("name", TextCodec{}), optional_member<&Sample::note>("note", TextCodec{}),
    member<&Sample::count>("count", U64Codec{}), member<&Sample::schema>("schema", Nullable<ObjectCodec>{}));

// Gives "read" on success, so accepted and refused texts can share one table.
std::string refusal(std::string_view text) {
  auto r = read_with(kSample, json(text));
  return r ? std::string("read") : r.error().message;
}

TEST(RecordReader, RefusesInTheGrammarsOrder) {
  // Present members are taken in the order of the text: {"count": 1.5, "name": 3} is refused for
  // count, although name is declared first. Missing members are looked for after that, in declared
  // order, so {} is told about name and not about count or schema.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name": "a", "count": 1, "schema": null})", "read"},
      {R"({"name": "a", "note": null, "count": 1, "schema": {}})", "read"},
      {R"({"count": 1, "name": "a"})", "missing field `schema`"},
      {R"({})", "missing field `name`"},
      // a wrong value of a present member comes before a missing one
      {R"({"count": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"count": 1.5, "name": 3})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"name": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"name": "a", "count": 1, "schema": []})", "invalid type: sequence, expected a map"},
      {R"({"name": null})", "invalid type: null, expected a string"},
      {R"({"name": true})", "invalid type: boolean `true`, expected a string"},
      {R"({"count": "7"})", "invalid type: string \"7\", expected u64"},
      // the first unknown member in the text's order, even after a bad one would come
      {R"({"Name": 1, "other": 2})", "unknown field `Name`, expected one of `name`, `note`, `count`, `schema`"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"(2)", "invalid type: integer `2`, expected struct Sample"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

TEST(RecordReader, PositionalLengthNamesTheFirstMissingRequiredMember) {
  // The length in the message is the position of the missing member and not the number of items
  // given: ["a"] has one item but is told 2. With too many items it is the real count, 5 in the
  // last rows but one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([])", "invalid length 0, expected struct Sample with 4 elements"},
      // the optional note is left out, so the first required member missing is count at 2
      {R"(["a"])", "invalid length 2, expected struct Sample with 4 elements"},
      {R"(["a", null])", "invalid length 2, expected struct Sample with 4 elements"},
      {R"(["a", "n", 1])", "invalid length 3, expected struct Sample with 4 elements"},
      {R"(["a", "n", 1, null])", "read"},
      {R"(["a", null, 1, {}, 5])", "invalid length 5, expected fewer elements in array"},
      // a bad item within the members is reported before the length
      {R"(["a", null, -1, {}, 5])", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

TEST(RecordReader, TakesMembersAndNullAsAbsent) {
  // The members stand in the reverse of their declared order, and the note is null.
  auto r = read_with(kSample, json(R"({"schema": {"b": 1, "a": 2}, "count": 7, "note": null, "name": "x"})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "x");
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->count, 7u);
  ASSERT_TRUE(r->schema);
  EXPECT_EQ(r->schema->begin()->first, "b");  // member order kept
  auto p = read_with(kSample, json(R"(["y", "n", 0, null])"));
  ASSERT_TRUE(p);
  // The same member that was null above is held when the array gives it a text.
  EXPECT_EQ(p->note, "n");
  EXPECT_FALSE(p->schema);
}

TEST(RecordReader, OneAndTwoFieldRecordsNameTheirMembersAsTheGrammarSays) {
  struct One {
    std::string a;
  };
  struct Two {
    std::string a, b;
  };
  // The wording follows the number of members: one is named alone, two are joined by "or", and
  // more, as in kSample, come after "one of". A length of one also takes the singular "element".
  constexpr auto one = record<One>("struct One", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
                                   member<&One::a>("a", TextCodec{}));
  // ObjectOnly refuses an array by its type, even one with the right number of good items.
  constexpr auto two = record<Two>("struct Two", RecordForm::ObjectOnly, UnknownMembers::Refuse,
                                   member<&Two::a>("a", TextCodec{}), member<&Two::b>("b", TextCodec{}));
  EXPECT_EQ(read_with(one, json(R"({"x": 1})")).error().message, "unknown field `x`, expected `a`");
  EXPECT_EQ(read_with(one, json("[]")).error().message, "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(read_with(two, json(R"({"x": 1})")).error().message, "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(read_with(two, json(R"(["a", "b"])")).error().message,
            "invalid type: sequence, expected struct Two");
}

TEST(RecordReader, SkipsOrKeepsUnknownMembersWhereTheRecordSaysSo) {
  struct Loose {
    std::string a;
    JsonObject rest;
  };
  // Uses the same struct as the keeping record but does not mention rest, so rest stays empty.
  constexpr auto skipping = record<Loose>("struct Loose", RecordForm::ObjectOnly, UnknownMembers::Skip,
                                          member<&Loose::a>("a", TextCodec{}));
  // The field that collects unknown members is a template argument and stands apart from the
  // declared members.
  constexpr auto keeping =
      record_keeping<Loose, &Loose::rest>("struct Loose", RecordForm::ObjectOnly, member<&Loose::a>("a", TextCodec{}));
  auto s = read_with(skipping, json(R"({"z": [1], "a": "x", "A": 2})"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->rest.empty());
  // Unknown members are kept in the order of the text, z before A. A null among them is kept as a
  // value and is not dropped as absent.
  auto k = read_with(keeping, json(R"({"z": [1], "a": "x", "A": null})"));
  ASSERT_TRUE(k);
  ASSERT_EQ(k->rest.size(), 2u);
  EXPECT_EQ(k->rest.begin()->first, "z");
  EXPECT_EQ((k->rest.begin() + 1)->first, "A");
  EXPECT_TRUE((k->rest.begin() + 1)->second.is_null());
  // Names are compared with case: A is skipped as unknown, and then a is found missing.
  EXPECT_EQ(read_with(skipping, json(R"({"A": "x"})")).error().message, "missing field `a`");
}

enum class Mode { service, engine };
// Names are matched to enumerators by position: "engine" is at index 1, like Mode::engine. Keep
// both lists in the same order when adding a value.
constexpr UnitEnum<Mode, 2> kMode{{"service", "engine"}};
enum class Shape { point, points, box };
// Three names bring out the "one of" wording, which the two of kMode cannot.
constexpr UnitEnum<Shape, 3> kShape{{"point", "points", "box"}};

TEST(RecordReader, UnitEnumsTakeANameOrAOneMemberObjectOfNull) {
  EXPECT_EQ(read_with(kMode, json(R"("engine")")), Mode::engine);
  EXPECT_EQ(read_with(kMode, json(R"({"engine": null})")), Mode::engine);
  // The object form needs exactly one member, whose key is the name and whose value is null. An
  // empty object and one with two members get the same message, while a wrong value under a known
  // name is told that a unit was expected.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("Engine")", "unknown variant `Engine`, expected `service` or `engine`"},
      {R"({"engine": 1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"engine": null, "service": null})", "invalid value: map, expected map with a single key"},
      {R"({"x": null})", "unknown variant `x`, expected `service` or `engine`"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(read_with(kMode, json(text)).error().message, expected) << text;
  EXPECT_EQ(read_with(kShape, json(R"("line")")).error().message,
            "unknown variant `line`, expected one of `point`, `points`, `box`");
}

TEST(RecordReader, FixedArraysAndPairsCountTheirItems) {
  constexpr ArrayOf<F64Codec, 2> at{};
  // The integer 1 is accepted where a float is wanted.
  EXPECT_EQ(read_with(at, json("[1, 0.5]")), (std::array<double, 2>{1.0, 0.5}));
  // Too few items are told the length wanted; too many, in the next check, are told to be fewer.
  EXPECT_EQ(read_with(at, json("[1]")).error().message, "invalid length 1, expected an array of length 2");
  EXPECT_EQ(read_with(at, json("[1, 2, 3]")).error().message, "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_with(at, json(R"([1, "a"])")).error().message, "invalid type: string \"a\", expected f64");
  // A pair is read from an array of two items, each with its own codec, and a short one is
  // described as a tuple.
  constexpr PairOf<TextCodec, U64Codec> pair{};
  EXPECT_EQ(read_with(pair, json(R"(["k", 3])"))->second, 3u);
  EXPECT_EQ(read_with(pair, json(R"(["k"])")).error().message, "invalid length 1, expected a tuple of size 2");
}

// Two shapes sharing a member: the first takes `path` and then meets a member it does not know. The
// second must still see the path whole.
struct Described {
  std::string path;
  std::vector<std::string> types;
};
struct Failed {
  std::string path;
  std::string error;
};
constexpr auto kDescribed = record<Described>(
    "struct variant M::Described", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&Described::path>("path", TextCodec{}), member<&Described::types>("types", SeqOf<TextCodec>{}));
constexpr auto kFailed = record<Failed>("struct variant M::Failed", RecordForm::ObjectOrArray,
                                        UnknownMembers::Refuse, member<&Failed::path>("path", TextCodec{}),
                                        member<&Failed::error>("error", TextCodec{}));
// The codecs stand in the order of the variant's alternatives, so index 1 is Failed. Shapes are
// tried in this order.
constexpr auto kModule = untagged<std::variant<Described, Failed>>("M", kDescribed, kFailed);

TEST(RecordReader, UntaggedUnionsTryEachShapeOnTheWholeValue) {
  // Described takes path and then stops at error, which it does not know. Failed then starts over
  // on the same object and reads both members.
  auto failed = read_with(kModule, json(R"({"path": "a/b.py", "error": "boom"})"));
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->index(), 1u);
  EXPECT_EQ(std::get<1>(*failed).path, "a/b.py");
  // The array form works inside a union too: the second item is a list, which suits types but not
  // the text that error wants.
  auto described = read_with(kModule, json(R"(["m.py", ["x"]])"));
  ASSERT_TRUE(described);
  EXPECT_EQ(std::get<0>(*described).types.at(0), "x");
  // The union's own message replaces those of the single shapes. The first text fails both because
  // each shape meets one member it does not know, the second because path is a number.
  for (std::string_view text : {R"({"path": "a", "types": [], "error": "e"})", R"({"path": 1, "error": "e"})",
                                R"([])", R"("a")"})
    EXPECT_EQ(read_with(kModule, json(text)).error().message, "data did not match any variant of untagged enum M")
        << text;
}

TEST(RecordReader, StringsAreFoundInTheirEscapedForm) {
  EXPECT_EQ(found_text(JsonValue("a\"b\\c\n\t\r")), R"(string "a\"b\\c\n\t\r")");
  // The length 3 is given because the text begins with a zero character, at which a plain C string
  // would end.
  EXPECT_EQ(found_text(JsonValue(std::string("\0\x01\x7f", 3))), R"(string "\0\u{1}\u{7f}")");
  // The accented letter is printed as it is, but the zero-width space is escaped since it could
  // not be seen. A single quote needs no escape inside double quotes.
  EXPECT_EQ(found_text(JsonValue("\u00e9\u200b'")), "string \"\u00e9\\u{200b}'\"");
  // The byte ff is not valid UTF-8 and is shown as the replacement character U+FFFD, which is ef
  // bf bd in UTF-8.
  EXPECT_EQ(escaped_quote("\xff"), "\"\xef\xbf\xbd\"");
  EXPECT_EQ(found_text(JsonValue(std::int64_t{-5})), "integer `-5`");
  EXPECT_EQ(found_text(JsonValue::float_unchecked(1e300)), "floating point `1e+300`");
}

// ---- Writing ----------------------------------------------------------------------------------

TEST(RecordWriter, WritesMembersInDeclaredOrderAndOptionalsOnlyWhenHeld) {
  // The values follow the struct's fields: name, note, count, schema. Both optionals start empty.
  Sample sample{"x", std::nullopt, 7, std::nullopt};
  // A field of the codec's own optional (the nullable schema) is written as null; an optional field
  // of a plain codec (the note) only when it holds a value.
  EXPECT_EQ(compact_json(kSample.put(sample)), R"({"name":"x","count":7,"schema":null})");
  sample.note = "n";
  sample.schema = json(R"({"b":1,"a":2})").as_object();
  EXPECT_EQ(compact_json(kSample.put(sample)), R"({"name":"x","note":"n","count":7,"schema":{"b":1,"a":2}})");
  // Read from any order or form, a record writes back the same text.
  for (std::string_view text : {R"({"schema":{"b":1,"a":2},"count":7,"note":"n","name":"x"})",
                                R"(["x","n",7,{"b":1,"a":2}])"})
    EXPECT_EQ(compact_json(kSample.put(*read_with(kSample, json(text)))), compact_json(kSample.put(sample))) << text;
}

TEST(RecordWriter, KeptMembersFollowTheDeclaredOnesAndShapesWriteTheirOwn) {
  struct Loose {
    std::string a;
    JsonObject rest;
  };
  constexpr auto keeping =
      record_keeping<Loose, &Loose::rest>("struct Loose", RecordForm::ObjectOnly, member<&Loose::a>("a", TextCodec{}));
  // The declared a is written first although z came before it in the text; z and A follow in the
  // order they were read.
  EXPECT_EQ(compact_json(keeping.put(*read_with(keeping, json(R"({"z":[1],"a":"x","A":null})")))),
            R"({"a":"x","z":[1],"A":null})");
  // Nothing in the output names the shape, so reading it back relies on the members alone to tell
  // Failed from Described.
  EXPECT_EQ(compact_json(kModule.put(Failed{"a.py", "boom"})), R"({"path":"a.py","error":"boom"})");
  EXPECT_EQ(compact_json(kModule.put(Described{"m.py", {"x"}})), R"({"path":"m.py","types":["x"]})");
  EXPECT_EQ(compact_json(kShape.put(Shape::points)), R"("points")");
  // Pairs are written as a list of lists, so a repeated key is kept twice where an object could
  // not hold it properly.
  constexpr auto pairs = seq_of(pair_of(TextCodec{}, U64Codec{}));
  EXPECT_EQ(compact_json(pairs.put({{"k", 3}, {"k", 4}})), R"([["k",3],["k",4]])");
}

TEST(RecordWriter, AFloatWithNoJsonFormFailsTheWholeRecord) {
  struct Point {
    std::optional<std::array<double, 2>> at;
    std::vector<double> more;
  };
  constexpr auto point = record<Point>("struct Point", RecordForm::ObjectOnly, UnknownMembers::Refuse,
                                       optional_member<&Point::at>("at", ArrayOf<F64Codec, 2>{}),
                                       member<&Point::more>("more", SeqOf<F64Codec>{}));
  // Integral floats are written by the number rules, as integers.
  WriteResult written = point.put(Point{std::array<double, 2>{1.0, 0.5}, {2.0}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(compact_json(*written), R"({"at":[1,0.5],"more":[2]})");
  // JSON has no form for infinity or NaN. The bad value sits once in a fixed array behind an
  // optional and once after a good item in a list; both must make put fail and not leave a gap or
  // a null.
  for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(point.put(Point{std::array<double, 2>{bad, 0}, {}})) << bad;
    EXPECT_FALSE(point.put(Point{std::nullopt, {1, bad}})) << bad;
  }
}

// ---- Labelled records -----------------------------------------------------------------------------

struct Thing {
  std::string a;
  std::optional<std::string> note;
};
// The first text is how messages name the record. The tag has no field in Thing: it is checked on
// reading and written from this description.
constexpr auto kThing = labelled_record<Thing>("the thing", tag_member("kind", "zu-x-v1"),
                                               member<&Thing::a>("a", TextCodec{}),
                                               optional_member<&Thing::note>("note", TextCodec{}));

TEST(LabelledRecord, TagsFirstThenMissingThenUnknownThenValues) {
  // Hides the function of the same name above, so the rows below go through kThing.
  auto refusal = [](std::string_view text) {
    auto r = read_with(kThing, json(text));
    return r ? std::string("read") : r.error().message;
  };
  // The rows add one member at a time to show the order. With x and the right kind, the missing a
  // is told before the unknown x; once a is there with the value 3, x is told before the bad
  // value. Sample's reader differs: there a wrong value comes before a missing member.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"kind":"zu-x-v1","a":"x"})", "read"},
      {R"({"a":"x"})", "the thing has no kind"},
      {R"({"x":1,"kind":"k"})", R"(the kind of the thing is "k", not zu-x-v1)"},
      {R"({"x":1,"kind":"zu-x-v1"})", "the thing has no a"},
      {R"({"x":1,"kind":"zu-x-v1","a":3})", R"(the thing has an unknown member "x")"},
      {R"({"kind":"zu-x-v1","a":3})", "invalid type: integer `3`, expected a string"},
      // null is a value here like any other
      {R"({"kind":"zu-x-v1","a":"x","note":null})", "invalid type: null, expected a string"},
      {R"([])", "the thing is a list, not an object"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
  // The tag is written first, ahead of the declared members.
  EXPECT_EQ(compact_json(kThing.put(Thing{"x", "n"})), R"({"kind":"zu-x-v1","a":"x","note":"n"})");
}

TEST(LabelledRecord, ShortJsonCutsLongTextsByCharacters) {
  // The two quotes count: 58 letters make 60 characters, which is still written whole.
  EXPECT_EQ(short_json(JsonValue(std::string(58, 'x'))), "\"" + std::string(58, 'x') + "\"");  // 60 characters
  // At 61 characters the text is cut to 57, the opening quote and 56 letters, and the three dots
  // bring it back to 60.
  EXPECT_EQ(short_json(JsonValue(std::string(59, 'x'))), "\"" + std::string(56, 'x') + "...");  // 61
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "\xC3\xA9";
  // Each accented letter takes two bytes, so 56 letters are 112 bytes. A cut counted in bytes
  // would keep half as many and could split a letter.
  EXPECT_EQ(short_json(JsonValue(accents)), "\"" + accents.substr(0, 56 * 2) + "...");
  // Members come out sorted by name here, while compact_json above keeps the order they are held
  // in.
  EXPECT_EQ(short_json(json(R"({"b":1,"a":[true,null]})")), R"({"a":[true,null],"b":1})");
}

}  // namespace
}  // namespace zu::core
