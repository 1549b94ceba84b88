// Data URLs, strict base64, JSON object answers and the size test of request bodies.

#include <gtest/gtest.h>

#include "providers/wire/data_url.hpp"
#include "providers/wire/json_response.hpp"
#include "providers/wire/json_size.hpp"

namespace zu::providers {
namespace {

using core::JsonValue;

// Parsing splits the URL into type and payload but does not decode the payload.
TEST(DataUrl, ParseAndWrite) {
  auto url = parse_data_url("data:image/png;base64,iVBORw0K");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->media_type, "image/png");
  EXPECT_EQ(url->payload, "iVBORw0K");
  // The scheme and the base64 marker match in either case, while the media type keeps its spelling
  // and the line break stays in the payload. Callers that need a normal form must normalize and
  // decode for themselves.
  auto caps = parse_data_url("DATA:Image/PNG;BASE64,ab\ncd");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->media_type, "Image/PNG");
  EXPECT_EQ(caps->payload, "ab\ncd");
  // In turn: an extra parameter, no media type, no payload, no base64 marker, text before the
  // scheme, no comma, and nothing at all.
  for (const char* text : {"data:image/png;charset=x;base64,AAAA", "data:;base64,AAAA", "data:image/png;base64,",
                           "data:image/png,AAAA", "xdata:image/png;base64,AAAA", "data:image/png;base64AAAA", ""})
    EXPECT_FALSE(parse_data_url(text).has_value()) << text;
  EXPECT_EQ(data_url("image/png", "\x89PNG"), "data:image/png;base64,iVBORw==");
  // Writing accepts empty bytes although parsing refuses an empty payload, so this output does not
  // parse back.
  EXPECT_EQ(data_url("audio/mpeg", ""), "data:audio/mpeg;base64,");
}

TEST(DecodeBase64Strict, OnlyTheCanonicalForm) {
  EXPECT_EQ(decode_base64_strict("aGk="), "hi");
  EXPECT_EQ(decode_base64_strict("aGVsbG8h"), "hello!");
  EXPECT_EQ(decode_base64_strict("+/+/"), "\xFB\xFF\xBF");
  // "aGl=" has the right length and alphabet, but its last letter sets bits that the padding
  // leaves unused; the canonical text for "hi" is "aGk=". The URL-safe letters, inner blanks, a
  // trailing newline and empty text are refused too.
  for (const char* text : {"aGk", "aG k=", "", "aGk=aGk=", "aGl=", "-_-_", "aGk=\n", "====", "a==="})
    EXPECT_FALSE(decode_base64_strict(text).has_value()) << text;
}

TEST(ParseJsonObjectResponse, ObjectsOnly) {
  auto ok = parse_json_object_response(R"({"b": 1, "a": [true]})", "OpenAI");
  ASSERT_TRUE(ok.has_value());
  // Members keep the order of the text, so "b" comes before "a".
  EXPECT_EQ(ok->begin()->first, "b");
  EXPECT_EQ(parse_json_object_response("{\"a\":", "fal").error(), "fal returned invalid JSON");
  EXPECT_EQ(parse_json_object_response("{} x", "fal").error(), "fal returned invalid JSON");
  // Valid JSON of another type gets its own message, apart from the one for text that does not
  // parse.
  EXPECT_EQ(parse_json_object_response("[1]", "OpenRouter").error(), "OpenRouter returned a non-object JSON response");
}

TEST(JsonExceedsSize, ComparesTheCompactLength) {
  core::JsonObject one;
  one.insert_or_assign("a", JsonValue(1));
  JsonValue small(one);
  // The compact text {"a":1} is seven bytes, and a length equal to the limit does not exceed it.
  EXPECT_FALSE(json_exceeds_size(small, 7));
  EXPECT_TRUE(json_exceeds_size(small, 6));
  // Escapes count as written: "\n" is two bytes, a control character six.
  JsonValue escaped(std::string("\n\x01"));
  // Two quotes, two bytes for the newline and six for the control character make ten.
  EXPECT_FALSE(json_exceeds_size(escaped, 10));
  EXPECT_TRUE(json_exceeds_size(escaped, 9));
  JsonValue numbers(core::JsonList{JsonValue(123456), JsonValue::float_unchecked(0.5), JsonValue(nullptr)});
  // The text [123456,0.5,null] is seventeen bytes, counting brackets and commas.
  EXPECT_FALSE(json_exceeds_size(numbers, 17));
  EXPECT_TRUE(json_exceeds_size(numbers, 16));
  // Text that is not UTF-8 is left to the transport's refusal, not called too large.
  EXPECT_FALSE(json_exceeds_size(JsonValue(std::string("a\xff")), 100));
}

// The inputs are long enough that a count lost or doubled between pieces of output would shift the
// exact limits below.
TEST(JsonExceedsSize, LargeValuesAcrossTheWritersPieces) {
  core::JsonList items;
  for (int i = 0; i < 50000; ++i) items.emplace_back(std::string("item"));
  JsonValue list(std::move(items));
  // Fifty thousand items of six bytes, 49999 commas and two brackets make 350001.
  const std::uint64_t length = core::compact_json(list).size();
  EXPECT_FALSE(json_exceeds_size(list, length));
  EXPECT_TRUE(json_exceeds_size(list, length - 1));
  EXPECT_TRUE(json_exceeds_size(list, 70000));
  JsonValue big(std::string(30 << 20, 'A'));
  EXPECT_TRUE(json_exceeds_size(big, 20 << 20));
  // The two extra bytes are the quotes around the text.
  EXPECT_FALSE(json_exceeds_size(big, (30 << 20) + 2));
}

}  // namespace
}  // namespace zu::providers
