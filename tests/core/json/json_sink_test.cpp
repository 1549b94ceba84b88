// The checked compact writer: the same text as the compact writer, refusals of what JSON cannot
// carry, and the counting sink that size tests use.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/json_sink.hpp"

namespace zu::core {
namespace {

// Writes parsed and hand-built values through write_compact_checked and compares the text, the
// byte count or the error code. This helper collects the output in a string and returns the error
// instead of the text when the write fails, so a caller does not see a half-written string.
// SizeLimitSink takes the same writes but gives a count and enforces a limit.
std::expected<std::string, JsonError> write(const JsonValue& v) {
  std::string out;
  StringJsonSink sink(out);
  auto r = write_compact_checked(v, sink);
  if (!r) return std::unexpected(r.error());
  return out;
}

TEST(CheckedWriter, WritesTheCompactTextAndCountsItExactly) {
  std::string big(40000, 'q');  // longer than the writer's stage
  const char* texts[] = {
      R"({"b":1,"a":[true,false,null,-3,2.5,"x\n\"é"],"c":{}})",
      R"([[],[[]],{"k":[{"z":"\u0001"}]}])",
      "[0,-9007199254740992,0.1]",
      "1e+300",
  };
  for (const char* t : texts) {
    auto v = parse_json(t);
    ASSERT_TRUE(v.has_value()) << t;
    auto got = write(*v);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, compact_json(*v));
    // With the largest possible limit the sink only measures.
    SizeLimitSink counter(UINT64_MAX);
    ASSERT_TRUE(write_compact_checked(*v, counter).has_value());
    EXPECT_EQ(counter.count(), got->size());
  }
  JsonObject o;
  // 18446744073709551615 is above 2^53 and no double holds it exactly, so parse_json would refuse
  // it; it has to be built by hand.
  o.insert({"huge", JsonValue(UINT64_MAX)});
  o.insert({"long", JsonValue(big)});
  o.insert({"n", JsonValue(1)});
  JsonValue value(o);
  auto got = write(value);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, compact_json(value));
}

TEST(CheckedWriter, RefusesNonFiniteNumbersAndTextThatIsNotUtf8) {
  JsonList nan{JsonValue::float_unchecked(std::nan(""))};
  JsonList inf{JsonValue(1), JsonValue::float_unchecked(std::numeric_limits<double>::infinity())};
  JsonObject bad_key;
  // The byte 0xff occurs in no UTF-8 text, so a bad key must be refused just as a bad value is.
  bad_key.insert({std::string("\xff"), JsonValue(1)});
  for (const JsonValue& v : {JsonValue(nan), JsonValue(inf), JsonValue(std::string("a\xc3")), JsonValue(bad_key)}) {
    auto r = write(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "unwritable_value");
  }
}

TEST(CheckedWriter, SizeSinkStopsPastTheLimit) {
  auto v = parse_json(R"({"a":1})");  // seven bytes
  SizeLimitSink at(7);
  EXPECT_TRUE(write_compact_checked(*v, at).has_value());
  // One byte less than the text needs.
  SizeLimitSink under(6);
  auto r = write_compact_checked(*v, under);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "sink_stopped");
}

TEST(CheckedWriter, SizeSinkCountSaturates) {
  SizeLimitSink sink(UINT64_MAX);
  EXPECT_TRUE(sink.add(UINT64_MAX - 1));
  // Unsigned addition would wrap here: UINT64_MAX - 1 plus 5 gives 3. The count stays at the
  // maximum, which does not exceed the limit, so the add succeeds.
  EXPECT_TRUE(sink.add(5));
  EXPECT_EQ(sink.count(), UINT64_MAX);
  SizeLimitSink ten(10);
  EXPECT_TRUE(ten.add(10));
  EXPECT_FALSE(ten.add(1));
}

}  // namespace
}  // namespace zu::core
