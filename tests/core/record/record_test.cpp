#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/json/json.hpp"
#include "core/record/codec.hpp"
#include "core/text/escaped.hpp"

namespace zu::core {
namespace {

JsonValue json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// A record like the protocol's: required, optional and required-nullable members, four of them.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::uint64_t count = 0;
  std::optional<JsonObject> schema;
};

constexpr auto kSample = record<Sample>(
    "struct Sample", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&Sample::name>("name", TextCodec{}), optional_member<&Sample::note>("note", TextCodec{}),
    member<&Sample::count>("count", U64Codec{}), member<&Sample::schema>("schema", Nullable<ObjectCodec>{}));

std::string refusal(std::string_view text) {
  auto r = read_with(kSample, json(text));
  return r ? std::string("read") : r.error().message;
}

TEST(RecordReader, RefusesInTheGrammarsOrder) {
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
  auto r = read_with(kSample, json(R"({"schema": {"b": 1, "a": 2}, "count": 7, "note": null, "name": "x"})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "x");
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->count, 7u);
  ASSERT_TRUE(r->schema);
  EXPECT_EQ(r->schema->begin()->first, "b");  // member order kept
  auto p = read_with(kSample, json(R"(["y", "n", 0, null])"));
  ASSERT_TRUE(p);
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
  constexpr auto one = record<One>("struct One", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
                                   member<&One::a>("a", TextCodec{}));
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
  constexpr auto skipping = record<Loose>("struct Loose", RecordForm::ObjectOnly, UnknownMembers::Skip,
                                          member<&Loose::a>("a", TextCodec{}));
  constexpr auto keeping =
      record_keeping<Loose, &Loose::rest>("struct Loose", RecordForm::ObjectOnly, member<&Loose::a>("a", TextCodec{}));
  auto s = read_with(skipping, json(R"({"z": [1], "a": "x", "A": 2})"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->rest.empty());
  auto k = read_with(keeping, json(R"({"z": [1], "a": "x", "A": null})"));
  ASSERT_TRUE(k);
  ASSERT_EQ(k->rest.size(), 2u);
  EXPECT_EQ(k->rest.begin()->first, "z");
  EXPECT_EQ((k->rest.begin() + 1)->first, "A");
  EXPECT_TRUE((k->rest.begin() + 1)->second.is_null());
  EXPECT_EQ(read_with(skipping, json(R"({"A": "x"})")).error().message, "missing field `a`");
}

enum class Mode { service, engine };
constexpr UnitEnum<Mode, 2> kMode{{"service", "engine"}};
enum class Shape { point, points, box };
constexpr UnitEnum<Shape, 3> kShape{{"point", "points", "box"}};

TEST(RecordReader, UnitEnumsTakeANameOrAOneMemberObjectOfNull) {
  EXPECT_EQ(read_with(kMode, json(R"("engine")")), Mode::engine);
  EXPECT_EQ(read_with(kMode, json(R"({"engine": null})")), Mode::engine);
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
  EXPECT_EQ(read_with(at, json("[1, 0.5]")), (std::array<double, 2>{1.0, 0.5}));
  EXPECT_EQ(read_with(at, json("[1]")).error().message, "invalid length 1, expected an array of length 2");
  EXPECT_EQ(read_with(at, json("[1, 2, 3]")).error().message, "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_with(at, json(R"([1, "a"])")).error().message, "invalid type: string \"a\", expected f64");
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
constexpr auto kModule = untagged<std::variant<Described, Failed>>("M", kDescribed, kFailed);

TEST(RecordReader, UntaggedUnionsTryEachShapeOnTheWholeValue) {
  auto failed = read_with(kModule, json(R"({"path": "a/b.py", "error": "boom"})"));
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->index(), 1u);
  EXPECT_EQ(std::get<1>(*failed).path, "a/b.py");
  auto described = read_with(kModule, json(R"(["m.py", ["x"]])"));
  ASSERT_TRUE(described);
  EXPECT_EQ(std::get<0>(*described).types.at(0), "x");
  for (std::string_view text : {R"({"path": "a", "types": [], "error": "e"})", R"({"path": 1, "error": "e"})",
                                R"([])", R"("a")"})
    EXPECT_EQ(read_with(kModule, json(text)).error().message, "data did not match any variant of untagged enum M")
        << text;
}

TEST(RecordReader, StringsAreFoundInTheirEscapedForm) {
  EXPECT_EQ(found_text(JsonValue("a\"b\\c\n\t\r")), R"(string "a\"b\\c\n\t\r")");
  EXPECT_EQ(found_text(JsonValue(std::string("\0\x01\x7f", 3))), R"(string "\0\u{1}\u{7f}")");
  EXPECT_EQ(found_text(JsonValue("\u00e9\u200b'")), "string \"\u00e9\\u{200b}'\"");
  EXPECT_EQ(escaped_quote("\xff"), "\"\xef\xbf\xbd\"");
  EXPECT_EQ(found_text(JsonValue(std::int64_t{-5})), "integer `-5`");
  EXPECT_EQ(found_text(JsonValue::float_unchecked(1e300)), "floating point `1e+300`");
}

}  // namespace
}  // namespace zu::core
