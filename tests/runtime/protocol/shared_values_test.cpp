/*
 * Checks the values that several protocol messages share: file references, file values, marks and
 * error data. Readers are given parsed JSON and judged by the exact error message or the members
 * they yield, and writers by their compact text. Where a type has both, the written value is also
 * read back, or its text compared, so that the two directions stay in step. The types differ in
 * strictness: a file reference refuses unknown members, while a mark keeps them.
 */
#include <gtest/gtest.h>

#include "runtime/protocol/error_data.hpp"
#include "runtime/protocol/file_ref.hpp"
#include "runtime/protocol/mark.hpp"
#include "support.hpp"

namespace zu::runtime {
namespace {

using core::JsonValue;
using test::json;

// There is no key here, and "kind" also appears inside facts, where it must not be taken for a
// second member of the reference.
constexpr std::string_view kRef =
    R"({"digest": "abc", "kind": "image/png", "size": 3, "name": "a.png", "path": "files/ab/abc", "facts": {"bytes": 3, "kind": "image/png"}})";

// A template because each reader returns its own result type; it needs a truth test and an error
// with a message.
template <typename R>
std::string outcome(const R& r) {
  return r ? std::string("read") : r.error().message;
}

TEST(FileRefReader, TakesItsSevenMembersStrictly) {
  // For a short array, the length in the message is the index of the first required element that
  // is lacking, not the element count. With four elements the key at index 4 may be absent, so the
  // path at index 5 is reported as length 5; with six, the facts at index 6 give length 6.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {kRef, "read"},
      {R"({"digest": "d", "kind": "k", "size": 0, "name": "", "key": null, "path": "p", "facts": {}})", "read"},
      {R"({"digest": "d", "kind": "k", "size": 0, "name": "", "key": "x", "path": "p", "facts": {}, "more": 1})",
       "unknown field `more`, expected one of `digest`, `kind`, `size`, `name`, `key`, `path`, `facts`"},
      {R"({"digest": "d", "kind": "k", "size": 1.5, "name": "", "path": "p", "facts": {}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"digest": "d", "kind": "k", "size": -2, "name": "", "path": "p", "facts": {}})",
       "invalid value: integer `-2`, expected u64"},
      {R"({"digest": "d", "kind": "k", "size": 0, "name": "", "path": "p", "facts": []})",
       "invalid type: sequence, expected a map"},
      {R"({"facts": {}, "size": 0})", "missing field `digest`"},
      {R"({"digest": "d", "kind": "k", "size": 0, "name": "n", "facts": {}})", "missing field `path`"},
      {R"(["d", "k", 0, "n", null, "p"])", "invalid length 6, expected struct FileRef with 7 elements"},
      {R"(["d", "k", 0, "n"])", "invalid length 5, expected struct FileRef with 7 elements"},
      {R"(["d", "k", 0, "n", null, "p", {}])", "read"},
      {R"(["d", "k", 0, "n", null, "p", {}, 8])", "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(file_ref_from_value(json(text))), expected) << text;
  // A whole number held as a float (no parsed text gives one) is judged as held.
  JsonValue held = json(kRef);
  // The value is whole but held as a float, and the size reader goes by the held type. The message
  // prints it as 1, without a fraction.
  held.as_object()["size"] = JsonValue::float_unchecked(1.0);
  EXPECT_EQ(file_ref_from_value(held).error().message, "invalid type: floating point `1`, expected u64");
}

TEST(FileRefWriter, WritesTableOrderAndNeverANullKey) {
  // The members are given out of order to show that the writer uses its own fixed order, while the
  // facts keep z before a as read. A null key reads as no key.
  FileRef ref = *file_ref_from_value(json(R"({"key": null, "facts": {"z": 1, "a": 2}, "path": "p", "name": "n",
                                              "size": 9, "kind": "k", "digest": "d"})"));
  EXPECT_FALSE(ref.key);
  EXPECT_EQ(core::compact_json(file_ref_to_value(ref)),
            R"({"digest":"d","kind":"k","size":9,"name":"n","path":"p","facts":{"z":1,"a":2}})");
  ref.key = "x";
  JsonValue written = file_ref_to_value(ref);
  EXPECT_EQ(core::compact_json(written),
            R"({"digest":"d","kind":"k","size":9,"name":"n","key":"x","path":"p","facts":{"z":1,"a":2}})");
  // Reading back what was written must give an equal reference, this time with the key set.
  EXPECT_EQ(file_ref_from_value(written), ref);
}

TEST(FileValueReader, IsOneFileMemberOrAnArrayOfOneText) {
  // Both forms hold exactly one text; a bare string is not taken as a short form.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"file": "d"})", "read"},
      {R"(["d"])", "read"},
      {R"({"file": "d", "x": 1})", "unknown field `x`, expected `file`"},
      {R"({})", "missing field `file`"},
      {R"({"file": 1})", "invalid type: integer `1`, expected a string"},
      {R"([])", "invalid length 0, expected struct FileValue with 1 element"},
      {R"("d")", "invalid type: string \"d\", expected struct FileValue"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(outcome(file_value_from_value(json(text))), expected) << text;
  EXPECT_EQ(core::compact_json(file_value_to_value({"d"})), R"({"file":"d"})");
}

TEST(MarkReader, ReadsNamedMembersAndKeepsTheRest) {
  // No member is required, so {} reads, and unknown members such as "extra" are accepted. A shape
  // may also be given as an object with the variant's name and null. Unlike a file reference, a
  // mark has no array form, but its coordinates are arrays of fixed length.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({})", "read"},
      {R"({"shape": "box", "box": [0, 0, 1, 1], "extra": {"failed": "x"}})", "read"},
      {R"({"shape": {"points": null}, "points": [], "at": null})", "read"},
      {R"({"at": [0.5]})", "invalid length 1, expected an array of length 2"},
      {R"({"at": [0.5, 0.5, 0.5]})", "invalid length 3, expected fewer elements in array"},
      {R"({"box": [0, 0, 1]})", "invalid length 3, expected an array of length 4"},
      {R"({"points": [[0, 0], [1]]})", "invalid length 1, expected an array of length 2"},
      {R"({"at": "0,0"})", "invalid type: string \"0,0\", expected an array of length 2"},
      {R"({"shape": "line"})", "unknown variant `line`, expected one of `point`, `points`, `box`"},
      {R"({"closed": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"([])", "invalid type: sequence, expected struct Mark"},
      {R"(5)", "invalid type: integer `5`, expected struct Mark"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(mark_from_value(json(text))), expected) << text;
}

TEST(MarkWriter, WritesNamedMembersInOrderThenTheOthers) {
  // "label" is a named member, so its null reads as absent and is not written again. "a" is not a
  // named one, so its null is kept and follows "z" in the order read.
  Mark mark = *mark_from_value(json(R"({"z": 1, "tag": "t", "points": [[0.25, 1]], "shape": "points",
                                         "closed": false, "a": null, "label": null})"));
  // 0.25 is exact in binary, so plain equality is enough.
  EXPECT_EQ(mark.points->at(0)[0], 0.25);
  EXPECT_FALSE(mark.label);
  auto written = mark_to_value(mark);
  ASSERT_TRUE(written);
  EXPECT_EQ(core::compact_json(*written),
            R"({"shape":"points","points":[[0.25,1]],"closed":false,"tag":"t","z":1,"a":null})");
  EXPECT_EQ(mark_from_value(*written), mark);
  // NaN has no JSON form, so writing the mark fails. This comes after the comparison above, since
  // a mark holding NaN would not equal itself.
  mark.at = std::array<double, 2>{std::numeric_limits<double>::quiet_NaN(), 0};
  EXPECT_FALSE(mark_to_value(mark));
}

TEST(ErrorDataReader, ReadsOptionalMembersAndRefusesTheRest) {
  // This reader yields an optional and no error: data that doesn't fit is treated as no data.
  auto host = error_data_from_opt_value(json(R"({"host_protocol": "zu-node-protocol-v2"})"));
  EXPECT_EQ(take_error_data_text(host), "zu-node-protocol-v2");
  // One misfit discards the whole value, even a readable host_protocol beside an unknown member.
  // The array has twelve elements, one more than the struct's eleven members.
  const std::string_view none[] = {
      R"({"host_protocol": "v2", "other": 1})", R"({"needed_usd": "3"})", R"({"facts": []})",
      R"("text")",                              R"([null, null, null, null, null, null, null, null, null, null, null, "x"])",
      R"({"marks": [{"at": [1]}]})",            R"({"host_protocol": 2})",
  };
  for (std::string_view text : none) EXPECT_FALSE(error_data_from_opt_value(json(text))) << text;
  // An absent value gives no data either.
  EXPECT_FALSE(error_data_from_opt_value(std::nullopt));

  auto data = error_data_from_value(json(R"({"needed_usd": 3, "remaining_usd": -1, "facts": null, "marks": null})"));
  ASSERT_TRUE(data);
  // An integer is accepted for an amount and held as a double; the negative one below is accepted
  // too.
  EXPECT_EQ(data->needed_usd, 3.0);
  EXPECT_EQ(data->remaining_usd, -1.0);
  EXPECT_FALSE(data->facts);
  EXPECT_EQ(error_data_from_value(json("{}")), ErrorData{});
  // host_protocol is the eleventh member, so ten nulls come before it.
  auto last = error_data_from_value(json(R"([null, null, null, null, null, null, null, null, null, null, "v9"])"));
  EXPECT_EQ(last->host_protocol, "v9");
  // Every member is optional, so an array may stop early: these three fill facts, marks and
  // exception. The empty marks list stays present, unlike the null one above.
  auto three = error_data_from_value(json(R"([{"seed": 1}, [], "KeyError"])"));
  EXPECT_EQ(three->exception, "KeyError");
  EXPECT_TRUE(three->marks->empty());
  EXPECT_EQ(three->facts->begin()->first, "seed");
}

}  // namespace
}  // namespace zu::runtime
