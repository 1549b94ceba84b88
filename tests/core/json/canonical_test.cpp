/*
 * Pins the exact text of the three JSON writers and the digests built on them. The canonical form
 * sorts members by UTF-16 code units, and digest_value is the SHA-256 of that text, so a change in
 * ordering, escaping or number format would change digests. The pretty form sorts as well, while
 * the compact form keeps insertion order. Both are also tested through sinks that receive the text
 * in pieces, which must join to the same text as the plain call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace zu::core {
namespace {

// Members go in as b, a, é, A, which is not their sorted order, so the canonical and compact texts
// of this value must differ.
JsonValue worked_example() {
  JsonObject o;
  o.insert({"b", JsonList{JsonValue(1), JsonValue::float_unchecked(2.5), JsonValue("x\n")}});
  o.insert({"a", JsonValue(nullptr)});
  o.insert({"\xC3\xA9", JsonValue(true)});
  o.insert({"A", JsonObject{}});
  return JsonValue(std::move(o));
}

TEST(CanonicalJson, WorkedExample) {
  std::string text = canonical_json(worked_example());
  EXPECT_EQ(text, "{\"A\":{},\"a\":null,\"b\":[1,2.5,\"x\\n\"],\"\xC3\xA9\":true}");
  // The size is in bytes: é counts as two, and the newline as the two characters of its escape.
  EXPECT_EQ(text.size(), 45u);
  std::string appended = "prefix";
  // The writer appends to the string it is given and must leave the earlier content alone.
  write_canonical(appended, worked_example());
  EXPECT_EQ(appended, "prefix" + text);
}

TEST(CanonicalJson, MemberOrderDoesNotMatter) {
  JsonObject forward, backward;
  // Each value is the key's index, so the expected text shows where each key went. The last two
  // members tell UTF-16 order from byte order: the emoji begins with D83D and sorts before FF61,
  // although its UTF-8 byte F0 is greater than EF.
  const char* keys[] = {"z", "a", "\xF0\x9F\x98\x80", "\xEF\xBD\xA1", "aa", "B", ""};
  for (int i = 0; i < 7; ++i) forward.insert({keys[i], JsonValue(i)});
  for (int i = 6; i >= 0; --i) backward.insert({keys[i], JsonValue(i)});
  JsonValue a(std::move(forward)), b(std::move(backward));
  EXPECT_EQ(canonical_json(a), canonical_json(b));
  EXPECT_EQ(digest_value(a), digest_value(b));
  EXPECT_EQ(canonical_json(a),
            "{\"\":6,\"B\":5,\"a\":1,\"aa\":4,\"z\":0,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBD\xA1\":3}");
  EXPECT_EQ(digest_value(a), sha256_hex(canonical_json(a)));
}

TEST(CanonicalJson, NestedObjectsSortIndependently) {
  auto v = parse_json(R"({"b":{"y":1,"x":{"q":2,"p":3}},"a":[{"d":4,"c":5}]})");
  ASSERT_TRUE(v.has_value());
  // Sorting applies to the members of objects at each depth; the elements of a list keep their
  // places.
  EXPECT_EQ(canonical_json(*v), R"({"a":[{"c":5,"d":4}],"b":{"x":{"p":3,"q":2},"y":1}})");
}

TEST(CanonicalJson, Strings) {
  const std::pair<std::string, std::string> cases[] = {
      {"\t\"\\\x01\x7F\xC3\xA9", "\"\\t\\\"\\\\\\u0001\x7F\xC3\xA9\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {"\x1F", "\"\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"a/b", "\"a/b\""},
      {"", "\"\""},
      {"plain text that is longer than eight bytes", "\"plain text that is longer than eight bytes\""},
  };
  for (const auto& [text, literal] : cases) {
    std::string out;
    write_canonical_string(out, text);
    EXPECT_EQ(out, literal);
    EXPECT_EQ(canonical_json(JsonValue(text)), literal);
  }
}

TEST(CanonicalJson, Numbers) {
  // Integers that fit in a signed 64-bit value print exactly, even 2^53 + 1, which no double can
  // hold. From 2^63 on they print as the nearest double, in its shortest digits padded with zeros:
  // 9223372036854775808 becomes 9223372036854776000.
  const std::pair<JsonValue, std::string_view> cases[] = {
      {JsonValue::float_unchecked(0.5), "0.5"},
      {JsonValue::float_unchecked(1e21), "1e+21"},
      {JsonValue::float_unchecked(-1.5e-7), "-1.5e-7"},
      {JsonValue(9007199254740993ULL), "9007199254740993"},
      {JsonValue((1ULL << 63) - 1), "9223372036854775807"},
      {JsonValue(1ULL << 63), "9223372036854776000"},
      {JsonValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709552000"},
      {JsonValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {JsonValue(-1), "-1"},
      {JsonValue(0), "0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(canonical_json(value), text);
}

TEST(CompareUtf16, OrdersByCodeUnits) {
  using std::strong_ordering;
  struct Case {
    std::string a, b;
    strong_ordering order;
  };
  const Case cases[] = {
      {"", "", strong_ordering::equal},
      {"a", "a", strong_ordering::equal},
      {"a", "b", strong_ordering::less},
      {"b", "a", strong_ordering::greater},
      {"a", "ab", strong_ordering::less},
      {"A", "a", strong_ordering::less},
      {"z", "\xC3\xA9", strong_ordering::less},
      // U+1F600 is D83D DE00 in UTF-16: before U+FF61 and U+E000, after U+D7FF.
      {"\xF0\x9F\x98\x80", "\xEF\xBD\xA1", strong_ordering::less},
      {"x\xF0\x9F\x98\x80", "x\xEE\x80\x80", strong_ordering::less},
      {"\xED\x9F\xBF", "\xF0\x9F\x98\x80", strong_ordering::less},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", strong_ordering::less},
      {"\xF0\x9F\x98\x80z", "\xF0\x9F\x98\x80", strong_ordering::greater},
      {"\xE4\xB8\x80", "\xE4\xB8\x81", strong_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_utf16(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Comparing 0 with an ordering reverses it, so less turns into greater and equal stays. Each
    // row is thereby checked in both directions.
    EXPECT_EQ(compare_utf16(c.b, c.a), 0 <=> (c.order <=> 0)) << c.b << " vs " << c.a;
  }
}

TEST(CompareUtf16, IsATotalOrderEvenOverBrokenUtf8) {
  // A sort needs a consistent order: texts that are not UTF-8 must not make it cycle.
  const std::vector<std::string> texts = {
      "",
      "a",
      "\xC3",
      "\xC3\xA9",
      "\xC3\x41",
      "\xC4\x81",
      "\x80",
      "\x80\x80",
      "\xED\xA0\x80",
      "\xED\xB0\x80",
      "\xF0\x9F\x98\x80",
      "\xF0\x9F\x98",
      "\xEF\xBD\xA1",
      "\xEE\x80\x80",
      "\xC0\x80",
      "\xFF",
      "a\xC3",
      "a\xC3\xA9",
  };
  // All 18 texts are tried in pairs and triples, 5832 combinations for transitivity.
  for (const auto& a : texts)
    for (const auto& b : texts) {
      // Equality must mean identical bytes. If broken sequences were all read as one replacement
      // character, different texts would compare equal and fail here.
      EXPECT_EQ(compare_utf16(a, b) == 0, a == b);
      EXPECT_EQ(compare_utf16(a, b), 0 <=> compare_utf16(b, a));
      for (const auto& c : texts) {
        if (compare_utf16(a, b) < 0 && compare_utf16(b, c) < 0) {
          EXPECT_TRUE(compare_utf16(a, c) < 0) << a << " < " << b << " < " << c;
        }
      }
    }
}

TEST(PrettyJson, OneBlankPerLevel) {
  JsonValue v(JsonList{JsonValue(JsonList{JsonValue(1)}), JsonValue(JsonObject{})});
  // Empty lists and objects stay on one line, while each element of a filled one gets its own.
  EXPECT_EQ(pretty_json(v), "[\n [\n  1\n ],\n {}\n]");
  auto o = parse_json(R"({"b":1,"a":{"c":[],"d":"x\ty"}})");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(pretty_json(*o), "{\n \"a\": {\n  \"c\": [],\n  \"d\": \"x\\ty\"\n },\n \"b\": 1\n}");
  EXPECT_EQ(pretty_json(JsonValue(nullptr)), "null");
  EXPECT_EQ(pretty_json(JsonValue::float_unchecked(1e21)), "1e+21");
  // The round trip holds although the pretty text puts a before b and the parsed original has b
  // first, so equality of JSON values ignores member order.
  EXPECT_EQ(*parse_json(pretty_json(*o)), *o);
}

TEST(PrettyJson, AListMadeItemByItemReadsAsTheWholeDocument) {
  // An item long enough that the pieces break inside the list, and names sorting before, between and
  // after the others.
  const JsonValue big = *parse_json(R"({"z":")" + std::string(70 * 1024, 'x') + R"(","a":[1,{"b":{}}]})");
  const JsonObject top = parse_json(R"({"kind":"k","pending":[],"estimate":{"low":1}})")->as_object();
  struct Case {
    std::string name;
    std::vector<JsonValue> items;
  };
  // Among the sorted names estimate, kind and pending, the list goes first as a, after estimate as
  // instances, and last as zz. The empty list is a case of its own, because it must print as []
  // although that is known only once the first item is asked for.
  const std::vector<Case> cases = {
      {"instances", {}},
      {"instances", {JsonValue(1)}},
      {"instances", {*parse_json(R"({"y":[],"x":{"c":null,"b":"\n"}})"), JsonValue(JsonList{}), big, big}},
      {"a", {JsonValue("first")}},
      {"zz", {JsonValue(JsonObject{}), JsonValue(nullptr)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " with " + std::to_string(c.items.size()));
    JsonObject whole = top;
    whole.insert_or_assign(c.name, JsonValue(JsonList(c.items.begin(), c.items.end())));
    std::size_t asked = 0;
    std::vector<std::string> pieces;
    // The writer pulls items one at a time until it gets an empty optional. The counter moves on
    // for that final answer too, so it ends at the item count plus one, and a further call is
    // caught by the check at the top of the callback.
    write_pretty_with_list_to(
        top, c.name,
        [&]() -> std::optional<JsonValue> {
          if (asked > c.items.size()) ADD_FAILURE() << "asked again after the end";
          return asked < c.items.size() ? std::optional<JsonValue>(c.items[asked++])
                                        : (++asked, std::nullopt);
        },
        [&](std::string& piece) { pieces.push_back(piece); });
    std::string text;
    for (const std::string& piece : pieces) text += piece;
    EXPECT_EQ(text, pretty_json(JsonValue(std::move(whole))));
    EXPECT_EQ(asked, c.items.size() + 1);
    // This is the case holding the two large items, about 140 KiB together. More than two pieces
    // shows that the text was handed over in parts and not collected whole.
    if (c.items.size() == 4) {
      EXPECT_GT(pieces.size(), 2u);
    }
  }
}

TEST(CompactJson, KeepsInsertionOrderAndCanonicalAtoms) {
  EXPECT_EQ(compact_json(worked_example()), "{\"b\":[1,2.5,\"x\\n\"],\"a\":null,\"\xC3\xA9\":true,\"A\":{}}");
  auto v = parse_json(R"({"z":{"y":1e21,"x":[{"d":4,"c":5}]},"a":"\u0001"})");
  ASSERT_TRUE(v.has_value());
  std::string text = compact_json(*v);
  EXPECT_EQ(text, R"({"z":{"y":1e+21,"x":[{"d":4,"c":5}]},"a":"\u0001"})");
  EXPECT_EQ(*parse_json(text), *v);
  // The sink form hands over the same text in pieces.
  JsonList big;
  // The list is made long enough that its text cannot go out as a single piece.
  for (int i = 0; i < 20000; ++i)
    big.push_back(JsonValue(JsonObject{{std::string("k").append(std::to_string(i)), JsonValue(i)}}));
  JsonValue large(std::move(big));
  std::string joined;
  int pieces = 0;
  write_compact_to(large, [&](std::string& piece) {
    joined += piece;
    ++pieces;
  });
  EXPECT_EQ(joined, compact_json(large));
  EXPECT_GT(pieces, 1);
  // A sink that answers false stops the writing after that piece.
  int taken = 0;
  // The first call gives 1 < 2 and goes on, the second gives 2 < 2 and stops. The false result
  // tells the caller that the text is incomplete, and the count of 2 shows that no further piece
  // was offered.
  EXPECT_FALSE(write_compact_while(large, [&](std::string&) { return ++taken < 2; }));
  EXPECT_EQ(taken, 2);
  std::string whole;
  EXPECT_TRUE(write_compact_while(large, [&](std::string& piece) {
    whole += piece;
    return true;
  }));
  EXPECT_EQ(whole, joined);
}

TEST(Digests, Sha256AndDigestShape) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The digest covers the sorted text, not the order in which worked_example inserts its members.
  EXPECT_EQ(digest_value(worked_example()),
            sha256_hex("{\"A\":{},\"a\":null,\"b\":[1,2.5,\"x\\n\"],\"\xC3\xA9\":true}"));

  // This has the right length and nothing but hex digits, so the capital F alone must get it
  // rejected.
  std::string upper(64, '0');
  upper[10] = 'F';
  // The row with the sha256: prefix drops seven digits to make room for seven characters. Its
  // length is therefore still 64, and it has to fail on its characters, as does the row ending in
  // g.
  const std::pair<std::string, bool> cases[] = {
      {std::string(64, '0'), true},
      {sha256_hex("abc"), true},
      {upper, false},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"sha256:" + sha256_hex("abc").substr(7), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_digest(text), expected) << text;
}

}  // namespace
}  // namespace zu::core
