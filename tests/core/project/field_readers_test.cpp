// The typed readers of workflow members and their path-prefixed refusals.

#include <gtest/gtest.h>

#include "core/project/field_readers.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

using testing::message_of;
using testing::Y;

// Checks the readers that turn workflow members into typed values, and the refusals they give for
// values of the wrong kind. Each test parses a small YAML text, passes its address to a reader
// along with a file name and a path, and compares the value or the whole message. The path is what
// makes a message useful, so it is built first, with names and zero-based list positions joined by
// dots. A null pointer stands for a member that is not there.
TEST(FieldPath, MembersAndItemsJoinWithDots) {
  const FieldPath steps("steps");
  const FieldPath draw = steps.member("draw");
  const FieldPath needs = draw.member("needs");
  EXPECT_EQ(needs.item(0).text(), "steps.draw.needs.0");
  const FieldPath asserts("assert");
  const FieldPath second = asserts.item(2);
  EXPECT_EQ(second.member("message").text(), "assert.2.message");
}

// A count is a whole number from 0 to 4294967295, the largest 32-bit value; one more is refused.
// It is the value that decides, not the spelling, so 3.0 and -0.0 are accepted, but the quoted '3'
// is text. Refusals print the number without an exponent, so 1.0e+20 appears in full.
TEST(ReadOptionalCount, WholeNumbersWithinThirtyTwoBits) {
  struct Case {
    std::string_view yaml;
    std::string expected;  // the count, "none", or the refusal
  } cases[] = {
      {"3", "3"},
      {"3.0", "3"},
      {"-0.0", "0"},
      {"4294967295", "4294967295"},
      {"null", "none"},
      {"3.5", "f.yaml: steps.x.takes: 3.5 is not a count"},
      {"-2", "f.yaml: steps.x.takes: -2 is not a count"},
      {"-1", "f.yaml: steps.x.takes: -1 is not a count"},
      {"4294967296", "f.yaml: steps.x.takes: 4294967296 is not a count"},
      {"1.0e+20", "f.yaml: steps.x.takes: 100000000000000000000 is not a count"},
      {"0.000001", "f.yaml: steps.x.takes: 0.000001 is not a count"},
      {"'3'", "f.yaml: steps.x.takes: expected a number"},
      {"[]", "f.yaml: steps.x.takes: expected a number"},
  };
  const FieldPath steps("steps"), x = steps.member("x"), path = x.member("takes");
  for (const auto& c : cases) {
    auto v = Y(c.yaml);
    auto r = read_optional_count("f.yaml", &v, path);
    // There are two levels here: the result may be a refusal, and a good result may still hold no
    // count. Null takes the second way.
    std::string got = !r ? r.error().message : (*r ? std::to_string(**r) : "none");
    EXPECT_EQ(got, c.expected) << c.yaml;
    if (!r) {
      EXPECT_EQ(r.error().error_class, ErrorClass::Document);
    }
  }
  // An absent member is no error and reads the same as null.
  auto absent = read_optional_count("f.yaml", nullptr, path);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// Numbers of any size are written out in full: 1e21 gets all its zeros and 1.5e-7 gets its leading
// ones, and a whole number has no decimal point.
TEST(PlainDecimal, NoExponentAndNoFractionWhenWhole) {
  EXPECT_EQ(plain_decimal(2.5), "2.5");
  EXPECT_EQ(plain_decimal(-1), "-1");
  EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(plain_decimal(1.5e-7), "0.00000015");
  EXPECT_EQ(plain_decimal(123.456), "123.456");
  EXPECT_EQ(plain_decimal(0), "0");
}

// Null and an absent member mean the same thing. Optional text is then empty and a list has no
// items, while required text is refused. A number is not turned into text.
TEST(ReadTexts, OptionalRequiredAndLists) {
  const FieldPath steps("steps"), x = steps.member("x"), needs = x.member("needs");
  auto text = Y("plan");
  auto number = Y("3");
  auto null = Y("null");
  EXPECT_EQ(message_of(read_optional_text("f", &number, "title")), "f: title: expected text");
  EXPECT_FALSE(*read_optional_text("f", &null, "title"));
  EXPECT_EQ(**read_optional_text("f", &text, "title"), "plan");
  EXPECT_EQ(message_of(read_required_text("f", nullptr, "id")), "f: id: expected text");
  EXPECT_EQ(message_of(read_required_text("f", &null, "id")), "f: id: expected text");

  EXPECT_EQ(message_of(read_text_list("f", &text, needs)), "f: steps.x.needs: expected a list");
  // The path ends in the position of the bad item, counted from zero, so the second item is
  // needs.1.
  auto mixed = Y("[a, 1]");
  EXPECT_EQ(message_of(read_text_list("f", &mixed, needs)), "f: steps.x.needs.1: expected text");
  // Null stands for absence only as the whole list; as an item it is refused like any other value
  // that is not text.
  auto nested_null = Y("[a, null]");
  EXPECT_EQ(message_of(read_text_list("f", &nested_null, needs)), "f: steps.x.needs.1: expected text");
  auto good = Y("[b, a]");
  EXPECT_EQ(*read_text_list("f", &good, needs), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(read_text_list("f", &null, needs)->empty());
  EXPECT_TRUE(read_text_list("f", nullptr, needs)->empty());
}

// The members keep the order of the file, so b stays before a. A reader that sorted them would
// fail here.
TEST(ReadOptionalMapping, CopiesInMemberOrder) {
  auto v = Y("{b: 1, a: 2}");
  auto m = read_optional_mapping("f", &v, "tables");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->begin()->first, "b");
  auto list = Y("[1]");
  EXPECT_EQ(message_of(read_optional_mapping("f", &list, "tables")), "f: tables: expected a mapping");
  EXPECT_TRUE(read_optional_mapping("f", nullptr, "tables")->empty());
}

// Dollars become whole micro-dollars, so 2.5 gives 2500000, and 0.0000001 is refused because it is
// a tenth of the smallest unit. A budget of 0 is a real limit and differs from null, which means
// no budget. Anything without max_usd, even a bare 5, gets the same refusal.
TEST(ReadBudget, MaxUsdInMicroDollars) {
  struct Case {
    std::string_view yaml;
    std::string expected;
  } cases[] = {
      {"{max_usd: 2.5}", "2500000"},
      {"{max_usd: 0}", "0"},
      {"null", "none"},
      {"{}", "f: steps.x.budget.max_usd: a budget names max_usd"},
      {"5", "f: steps.x.budget.max_usd: a budget names max_usd"},
      {"{max_usd: -1}", "f: steps.x.budget.max_usd: -1 is negative"},
      {"{max_usd: 0.0000001}", "f: steps.x.budget.max_usd: 1e-7 has more than 6 decimal places"},
  };
  const FieldPath steps("steps"), x = steps.member("x"), path = x.member("budget");
  for (const auto& c : cases) {
    auto v = Y(c.yaml);
    auto r = read_budget("f", &v, path);
    std::string got = !r ? r.error().message : (*r ? std::to_string((*r)->micros) : "none");
    EXPECT_EQ(got, c.expected) << c.yaml;
  }
}

// Only the message is required. A missing check is kept as null, and on_fail falls back to Fail
// both when it is missing and when its word is not recognised.
TEST(ReadAssertions, EntriesAndTheirDefaults) {
  auto v = Y("[{check: '${{ ok }}', message: fine}, {message: m, on_fail: skip}, {message: n, on_fail: Skip}]");
  auto r = read_assertions("f", &v, "assert");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].check, JsonValue("${{ ok }}"));
  EXPECT_EQ((*r)[0].on_fail, AssertionFailure::Fail);
  EXPECT_TRUE((*r)[1].check.is_null());
  EXPECT_EQ((*r)[1].on_fail, AssertionFailure::Skip);
  EXPECT_EQ((*r)[2].on_fail, AssertionFailure::Fail);  // the word is exact

  // The refusals cover three depths: the whole value, one entry and a member of an entry. In the
  // last, the first entry is good, so the path must name entry 1.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"{check: true}", "f: assert: assertions are a list"},
      {"[3]", "f: assert.0: expected a mapping"},
      {"[{message: a}, {check: true}]", "f: assert.1.message: expected text"},
  };
  for (const auto& [yaml, message] : refusals) {
    auto bad = Y(yaml);
    EXPECT_EQ(message_of(read_assertions("f", &bad, "assert")), message) << yaml;
  }
}

// An object whose only member is file with a 64-character digest, or missing with true, is
// refused, because it could not be told from one of ZU's own values.
TEST(ReadPlainValue, RefusesMarkerShapesWithTheirPath) {
  const std::string digest(64, 'a');
  auto v = Y("{file: " + digest + "}");
  const FieldPath steps("steps"), x = steps.member("x"), with = x.member("with");
  auto r = read_plain_value("f.yaml", v, with.member("image"));
  EXPECT_EQ(message_of(r),
            "f.yaml: steps.x.with.image: an object holding only `file` in this shape is reserved for ZU's own values");
  // The search goes into nested lists and objects. Inside the value, list positions are written as
  // [1], unlike the dotted positions of FieldPath.
  auto deep = Y("{a: [1, {missing: true}]}");
  EXPECT_EQ(message_of(read_plain_value("f.yaml", deep, "tables.t")),
            "f.yaml: tables.t.a[1]: an object holding only `missing` in this shape is reserved for ZU's own values");
  // This object has neither a digest nor file as its only member, so it is read as ordinary data.
  auto fine = Y("{file: not-a-digest, other: 1}");
  EXPECT_TRUE(read_plain_value("f.yaml", fine, "tables.t"));
}

}  // namespace
}  // namespace zu::core
