/*
 * Feeds short JSON texts to the parser and checks what comes back: an error code with a message
 * that names a line, or a value seen through its text, its number kind or its members. The refusal
 * tables fix the wording and, where a text has more than one fault, which fault is reported.
 * Further tests turn on the parse options. The closing group runs parse_json_members beside
 * parse_json on the same texts, with the whole parse as the reference for the reader that builds
 * only the kept members.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/json_members.hpp"
#include "core/json/text_scan.hpp"

namespace zu::core {
namespace {

// One refused text, with the exact message it must give, including the line prefix.
struct Refusal {
  std::string input;
  std::string_view code;
  std::string message;
};

// The scan stops at the first quote, backslash or control byte wherever it falls in a block, and at
// nothing else: bytes just above a bound and UTF-8 bytes pass.
TEST(TextScan, StopsAtTheFirstByteATextMustTreatSpecially) {
  // Holds the neighbours of the bytes that stop a scan: the space just above the control bytes, !
  // and # on either side of the quote, [ and ] on either side of the backslash, and bytes of 0x7f
  // and up, which a signed comparison would mistake for small ones.
  const std::string filler = "a \x7f\xc3\xa9!#[]\x80\xff~ z";
  std::string plain;
  while (plain.size() < 48) plain += filler;
  plain.resize(48);
  // With nothing to stop at, the scan returns the end pointer.
  EXPECT_EQ(scan_text_run(plain.data(), plain.data() + plain.size()), plain.data() + plain.size());
  for (const char special : {'"', '\\', '\0', '\n', '\x1f', '\x01'}) {
    // Moving the byte through all 48 positions covers each place in a block as well as the
    // leftover bytes at the end.
    for (std::size_t at = 0; at < plain.size(); ++at) {
      std::string text = plain;
      text[at] = special;
      if (at + 5 < text.size()) text[at + 5] = '"';  // a later stop must not win
      SCOPED_TRACE(::testing::Message() << "byte " << int(special) << " at " << at);
      EXPECT_EQ(scan_text_run(text.data(), text.data() + text.size()) - text.data(), static_cast<long>(at));
      // A scan that starts past it, or ends before it, does not see it.
      if (at + 5 >= text.size()) {
        // Reached for the last five positions, 43 to 47, where no second quote was placed and the
        // rest of the text is plain.
        EXPECT_EQ(scan_text_run(text.data() + at + 1, text.data() + text.size()), text.data() + text.size());
      }
      // At position 0 this range is empty, and the scan returns its start.
      EXPECT_EQ(scan_text_run(text.data(), text.data() + at), text.data() + at);
    }
  }
}

TEST(ParseJson, RefusesWithLineAndCode) {
  const std::string beyond =
      " is beyond the integers a number holds exactly (2^53 = 9007199254740992); quote it if it is an "
      "identifier, "
      "and give its input the string type";
  const Refusal cases[] = {
      {"", "invalid_json", "line 1: a value is missing"},
      {"\n\n", "invalid_json", "line 3: a value is missing"},
      {" \t\r ", "invalid_json", "line 1: a value is missing"},
      {"[1,]", "invalid_json", "line 1: not a JSON value"},
      {"[1 2]", "invalid_json", "line 1: expected `,` or `]`"},
      {"[1", "invalid_json", "line 1: expected `,` or `]`"},
      {"[1,\n", "invalid_json", "line 2: a value is missing"},
      {"[", "invalid_json", "line 1: a value is missing"},
      {"{\"a\":1,}", "invalid_json", "line 1: an object key must be a string"},
      {"{a:1}", "invalid_json", "line 1: an object key must be a string"},
      {"{\"a\":1,", "invalid_json", "line 1: an object key must be a string"},
      {"{\"a\" 1}", "invalid_json", "line 1: expected `:`"},
      {"{\"a\":1 \"b\":2}", "invalid_json", "line 1: expected `,` or `}`"},
      {"{\"a\":}", "invalid_json", "line 1: not a JSON value"},
      {"{\"a\":1,\"a\":2}", "duplicate_key", "line 1: the key \"a\" appears twice"},
      {"{\"a\\tb\\\"\\\\\\n\\r\\u0000\\u0001\\u007f\":1,\"a\\tb\\\"\\\\\\n\\r\\u0000\\u0001\\u007f\":2}",
       "duplicate_key", "line 1: the key \"a\\tb\\\"\\\\\\n\\r\\0\\u{1}\\u{7f}\" appears twice"},
      {"{\"\xC3\xA9\":1,\"\xC3\xA9\":2}", "duplicate_key", "line 1: the key \"\xC3\xA9\" appears twice"},
      // The position is the end of the repeated member's value.
      {"{\"x\":1,\n\"x\":\n[1,\n2] }", "duplicate_key", "line 4: the key \"x\" appears twice"},
      // An error inside the repeated member's value comes first.
      {"{\"a\":1,\"a\":[1,}", "invalid_json", "line 1: not a JSON value"},
      {"nulls", "invalid_json", "line 1: text after the JSON value"},
      {"1 2", "invalid_json", "line 1: text after the JSON value"},
      {"[1]\n\n]", "invalid_json", "line 3: text after the JSON value"},
      {"\xEF\xBB\xBFnull", "invalid_json", "line 1: not a JSON value"},
      {"tru", "invalid_json", "line 1: not a JSON value"},
      {"nul", "invalid_json", "line 1: not a JSON value"},
      {"True", "invalid_json", "line 1: not a JSON value"},
      {".5", "invalid_json", "line 1: not a JSON value"},
      {"+1", "invalid_json", "line 1: not a JSON value"},
      {"'a'", "invalid_json", "line 1: not a JSON value"},
      {"/* */1", "invalid_json", "line 1: not a JSON value"},
      {"\f1", "invalid_json", "line 1: not a JSON value"},
      {"[\n1,\n\n x]", "invalid_json", "line 4: not a JSON value"},
      {"\r\r1 x", "invalid_json", "line 1: text after the JSON value"},
      {"NaN", "non_finite_number", "line 1: NaN and infinities are not values"},
      {"Infinity", "non_finite_number", "line 1: NaN and infinities are not values"},
      {"-Infinity", "non_finite_number", "line 1: NaN and infinities are not values"},
      {"\n[Nope]", "non_finite_number", "line 2: NaN and infinities are not values"},
      {"I", "non_finite_number", "line 1: NaN and infinities are not values"},
      {"-NaN", "invalid_json", "line 1: a malformed number"},
      {"-Inf", "invalid_json", "line 1: a malformed number"},
      {"-", "invalid_json", "line 1: a malformed number"},
      {"01", "invalid_json", "line 1: a malformed number"},
      {"-01", "invalid_json", "line 1: a malformed number"},
      {"1.", "invalid_json", "line 1: a malformed number"},
      {"1.e5", "invalid_json", "line 1: a malformed number"},
      {"1e", "invalid_json", "line 1: a malformed number"},
      {"1e+", "invalid_json", "line 1: a malformed number"},
      {"1e400", "number_overflow", "line 1: 1e400 is too large for a number"},
      {"-1.5E+400", "number_overflow", "line 1: -1.5E+400 is too large for a number"},
      {"[0.0000000000000000000000000000000000000000000000001e99999]", "number_overflow",
       "line 1: 0." + std::string(38, '0') + "\xE2\x80\xA6 is too large for a number"},
      {"9007199254740993", "integer_out_of_range", "line 1: 9007199254740993" + beyond},
      {"\n-9007199254740993", "integer_out_of_range", "line 2: -9007199254740993" + beyond},
      {"1000000000000000000000", "integer_out_of_range",
       "line 1: 1000000000000000000000 is not written in canonical form; it is the number 1e+21, so write it "
       "with "
       "a fraction or an exponent"},
      {"\"a\x01\"", "invalid_json", "line 1: a control character in a string"},
      {"\"a\nb\"", "invalid_json", "line 1: a control character in a string"},
      {"\"\\x\"", "invalid_json", "line 1: an unknown escape"},
      {"\"\\U0041\"", "invalid_json", "line 1: an unknown escape"},
      {"\"abc", "invalid_json", "line 1: an unterminated string"},
      {"\"abc\\", "invalid_json", "line 1: an unterminated string"},
      {"\"abc\\n", "invalid_json", "line 1: an unterminated string"},
      {"\"\\u00", "invalid_json", "line 1: a short \\u escape"},
      {"\"\\u00+1\"", "invalid_json", "line 1: a bad \\u escape"},
      {"\"\\u12\"}", "invalid_json", "line 1: a bad \\u escape"},
      {"\"\\uD83D\"", "lone_surrogate", "line 1: a lone surrogate"},
      {"\"\\uD83Dx\"", "lone_surrogate", "line 1: a lone surrogate"},
      {"\"\\uD83D\\u0041\"", "lone_surrogate", "line 1: a lone surrogate"},
      {"\"\\uD83D\\uD83D\"", "lone_surrogate", "line 1: a lone surrogate"},
      {"\"\\uDE00\"", "lone_surrogate", "line 1: a lone surrogate"},
      {"[\"ok\",\n\"\\uDE00\"]", "lone_surrogate", "line 2: a lone surrogate"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.input);
    // Reading error() needs a failed result, so a text that parses by mistake ends the test here.
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().code, c.code) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
  }
}

TEST(ParseJson, ReadsValuesToTheirCanonicalText) {
  const std::pair<std::string, std::string> cases[] = {
      {" {\"b\":1, \"a\" : [ true ,false,null ] }\n", R"({"a":[true,false,null],"b":1})"},
      {"[[],{},[[]]]", "[[],{},[[]]]"},
      {"\"\\u00e9\\u00C9\"", "\"\xC3\xA9\xC3\x89\""},
      {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\ud83d\\ude00!\"", "\"\xF0\x9F\x98\x80!\""},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("a\u0000b")", R"("a\u0000b")"},
      {"\"\x7F\xC3\xA9 raw\"", "\"\x7F\xC3\xA9 raw\""},
      {"\"a long text without escapes, longer than one word\"",
       "\"a long text without escapes, longer than one word\""},
      {"\"x\\ny and then more text after the escape\\t\"",
       "\"x\\ny and then more text after the escape\\t\""},
      {"2.50", "2.5"},
      {"1.0", "1"},
      {"1e2", "100"},
      {"1E+2", "100"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"1e-400", "0"},
      {"-1e-400", "0"},
      {"0.1", "0.1"},
      {"-1.5e-7", "-1.5e-7"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1e21", "1e+21"},
      {"18014398509481984", "18014398509481984"},
      {"9007199254740992", "9007199254740992"},
      {"-9007199254740992", "-9007199254740992"},
      {"123456789012345680000", "123456789012345680000"},
  };
  for (const auto& [input, canonical] : cases) {
    auto r = parse_json(input);
    ASSERT_TRUE(r.has_value()) << input << ": " << r.error().message;
    EXPECT_EQ(canonical_json(*r), canonical) << input;
  }
}

TEST(ParseJson, NumbersTakeTheirRepresentation) {
  auto u = parse_json("9007199254740992");
  ASSERT_TRUE(u && u->is_u64());
  EXPECT_EQ(u->as_u64(), 9007199254740992ULL);
  auto i = parse_json("-9007199254740992");
  ASSERT_TRUE(i && i->is_i64());
  EXPECT_EQ(i->as_i64(), -9007199254740992LL);
  // Signs, fractions and exponents make no difference to zero, and neither does underflow: the
  // result is the same unsigned 0.
  for (const char* zero : {"0", "-0", "-0.0", "0e5", "1e-400", "-1e-400"}) {
    auto z = parse_json(zero);
    ASSERT_TRUE(z && z->is_u64()) << zero;
    EXPECT_EQ(z->as_u64(), 0u) << zero;
  }
  auto neg = parse_json("-1e2");
  ASSERT_TRUE(neg && neg->is_i64());
  EXPECT_EQ(neg->as_i64(), -100);
  // Exact doubles beyond 2^53 in magnitude are floats even when whole. The step between doubles
  // there is 2, so 9007199254740994 is held exactly, while 9007199254740993 has no double of its
  // own and is refused.
  for (const char* f :
       {"18014398509481984", "9007199254740994", "0.1", "2.5", "1e300", "-9007199254740994.0"}) {
    auto x = parse_json(f);
    ASSERT_TRUE(x && x->is_f64()) << f;
  }
  EXPECT_EQ(parse_json("2.50")->as_f64(), 2.5);
  EXPECT_EQ(parse_json("1e300")->as_f64(), 1e300);
  // Both spellings round to the smallest positive double, about 4.94e-324.
  EXPECT_EQ(parse_json("4.9e-324")->as_f64(), 5e-324);
}

TEST(ParseJson, NestingLimitIs512) {
  // Wraps `inner` in `depth` lists; with an empty `inner` the innermost list is itself the deepest
  // value.
  auto nested = [](int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_json(nested(512, "1")).has_value());
  auto deep = parse_json(nested(513, "1"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "line 1: nested too deeply");
  // The limit is on the containers around a value. In 513 empty lists the innermost has 512 around
  // it and passes; with a 1 inside, that 1 has 513 around it and is refused. One more empty list
  // goes over the limit as well.
  EXPECT_TRUE(parse_json(nested(513, "")).has_value());
  EXPECT_FALSE(parse_json(nested(514, "")).has_value());

  std::string objects;
  for (int i = 0; i < 512; ++i) objects += "{\"k\":";
  // Objects count like lists: this list has 512 objects around it, which is the most allowed.
  objects += "[]";
  for (int i = 0; i < 512; ++i) objects += "}";
  EXPECT_TRUE(parse_json(objects).has_value());
  std::string too_deep = "{\"k\":" + objects + "}";
  ASSERT_FALSE(parse_json(too_deep).has_value());
  EXPECT_EQ(parse_json("[" + too_deep + "]").error().message, "line 1: nested too deeply");
}

TEST(ParseJson, ObjectsKeepInsertionOrderAndFindKeys) {
  auto r = parse_json(R"({"z":1,"a":{"q":[2]},"m":"x"})");
  ASSERT_TRUE(r.has_value());
  std::string order;
  for (const auto& [key, value] : r->as_object()) order += key;
  EXPECT_EQ(order, "zam");
  // The pointer is used on the next line, so a missing member has to end the test here.
  ASSERT_NE(r->find("a"), nullptr);
  EXPECT_EQ(r->find("a")->find("q")->as_list().at(0).as_u64(), 2u);
  EXPECT_EQ(r->find("m")->as_text(), "x");
  EXPECT_EQ(r->find("nope"), nullptr);
  // Looking up a member in a text gives null, as a missing key does.
  EXPECT_EQ(r->find("m")->find("m"), nullptr);
}

TEST(ParseJson, RepeatedKeysFromADepthTakeTheLaterValue) {
  // The root object is at depth 0 and so keeps refusing repeats; the object in `m` is at depth 1,
  // and the one inside the list `l` is deeper still.
  const JsonParseOptions below_root{.repeated_keys_from_depth = 1};
  const auto r = parse_json(R"({"m": {"a": [1], "b": 2, "a": null}, "l": [{"x": 1, "x": {"y": 3}}]})", below_root);
  ASSERT_TRUE(r) << r.error().message;
  // The later value takes over but the key keeps its first place: `a` becomes null and still
  // stands before `b`.
  EXPECT_EQ(compact_json(*r), R"({"m":{"a":null,"b":2},"l":[{"x":{"y":3}}]})");
  // Shallower objects still refuse, and an error inside a repeated value is still met.
  const auto top = parse_json(R"({"m": {}, "m": {}})", below_root);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().code, "duplicate_key");
  EXPECT_FALSE(parse_json(R"({"m": {"a": 1, "a": [}})", below_root));
  // Without the option a repeat is refused at any depth, here one level below the root.
  EXPECT_EQ(parse_json(R"({"m": {"a": 1, "a": 2}})").error().code, "duplicate_key");
}

TEST(ParseJson, WrittenFloatsCanStayFloats) {
  // With this option the spelling decides, not the value: a fraction or an exponent makes a float,
  // so 10E-1 is one although it equals 1, and -0 has neither and stays an integer.
  const JsonParseOptions keep{.written_floats_stay_floats = true};
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"1.0", false}, {"1e0", false}, {"10E-1", false},
                                                {"-0", true}, {"0.0", false}};
  for (const auto& [text, integer] : cases) {
    auto kept = parse_json(text, keep);
    ASSERT_TRUE(kept) << text;
    EXPECT_EQ(kept->is_integer(), integer) << text;
    EXPECT_TRUE(parse_json(text)->is_integer()) << text;  // by default a whole value is an integer
  }
  EXPECT_EQ(parse_json("1.5", keep)->as_f64(), 1.5);
}

TEST(ParseJson, EscapedAndRawTextsAgree) {
  // Runs between escapes are copied whole; the escapes land between them in order.
  std::string raw;
  // `raw` is the text the parser should produce and `escaped` the JSON spelling of it; both grow
  // piece by piece in the same loop.
  std::string escaped = "\"";
  for (int i = 0; i < 300; ++i) {
    std::string piece = "run" + std::to_string(i);
    raw += piece;
    escaped += piece;
    // The index runs over five characters in turn. The slash is among them because JSON lets it be
    // escaped without needing it.
    char c = "\n\"\\/\t"[i % 5];
    raw += c;
    escaped += c == '\n' ? "\\n" : c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '/' ? "\\/" : "\\t";
  }
  escaped += "\"";
  auto r = parse_json(escaped);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->as_text(), raw);
  // The canonical text need not repeat the input's escapes, as `\/` comes back as a bare slash, so
  // the round trip is judged by the value.
  auto back = parse_json(canonical_json(*r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->as_text(), raw);
}

TEST(ParseJson, EqualityIgnoresMemberOrder) {
  auto a = parse_json(R"({"a":1,"b":[1,{"c":null}]})");
  auto b = parse_json(R"({"b":[1,{"c":null}],"a":1})");
  // Differs from `b` only in the innermost value, so the comparison has to go all the way down.
  auto c = parse_json(R"({"b":[1,{"c":false}],"a":1})");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
  EXPECT_FALSE(*parse_json("1") == *parse_json("1.5"));
  // A list is not equal to a longer one that starts with the same items.
  EXPECT_FALSE(*parse_json("[1]") == *parse_json("[1,1]"));
}


// The members parse of a text gives what the whole parse gives: the same refusal, or of an object the
// kept members only, in their order.
void expect_members_of_whole(const std::string& text, std::span<const std::string_view> kept) {
  const auto whole = parse_json(text);
  const auto some = parse_json_members(text, kept);
  // An ASSERT leaves only this function, so after a mismatch the caller goes on to its next text.
  // Past this line both results hold values or both hold errors.
  ASSERT_EQ(whole.has_value(), some.has_value()) << text;
  if (!whole) {
    EXPECT_EQ(some.error().code, whole.error().code) << text;
    EXPECT_EQ(some.error().message, whole.error().message) << text;
    return;
  }
  // Filters the whole parse in its own order, and compact_json keeps that order, so a member in
  // the wrong place fails too. as_object() requires that a text which parses is an object; other
  // texts need their own check.
  JsonObject expected;
  for (const auto& [key, value] : whole->as_object())
    if (std::find(kept.begin(), kept.end(), key) != kept.end()) expected.emplace(key, value);
  EXPECT_EQ(compact_json(*some), compact_json(JsonValue(std::move(expected)))) << text;
}

// Nesting counts from the outermost object of each text: the innermost of the 512 lists in `deep`
// has 511 lists and one object around it, which is just allowed, and one more list around `deep`
// is too many.
TEST(ParseJson, KeptMembersRefuseWhatTheWholeParseRefuses) {
  // Each value placed in a kept and in an unbuilt member: both readers give the same answer.
  const std::string deep = std::string(512, '[') + std::string(512, ']');
  // An object of `n` distinct keys, then `tail` members: "k0", "k1", … fall out of order at "k10";
  // "k000", "k001", … stay in order.
  auto keys = [](int n, std::string_view tail, bool padded) {
    std::string out = "{";
    for (int i = 0; i < n; ++i) {
      std::string number = std::to_string(i);
      // Pads to three digits, so 5 becomes 005. This needs n to be at most 1000: with a four-digit
      // number the unsigned subtraction would wrap.
      if (padded) number.insert(0, 3 - number.size(), '0');
      out += (i ? ",\"k" : "\"k") + number + "\":" + std::to_string(i);
    }
    return out + std::string(tail) + "}";
  };
  auto wide = [&](int n, std::string_view tail) { return keys(n, tail, false); };
  auto sorted = [&](int n, std::string_view tail) { return keys(n, tail, true); };
  const std::string values[] = {
      "{\"a\\n\":1,\"a\\u000a\":2}",
      "{\"a\\n\":1,\"a\\u000b\":2}",
      wide(40, ""),
      wide(40, ",\"k39\":0"),
      wide(100, ",\"k\\u0030\":0"),
      "[" + wide(40, "") + "," + wide(3, "") + "]",
      "[" + wide(40, "") + "," + wide(3, ",\"k1\":0") + "]",
      "[" + wide(40, ",\"x\":" + wide(20, "")) + "," + wide(2, "") + "]",
      sorted(40, ",\"z\":0"),
      sorted(40, ",\"k005\":0"),
      sorted(8, ",\"k003\":0"),
      sorted(8, ",\"a\":0,\"k009\":0"),
      "{\"b\":1,\"a\":2,\"b\":3}",
      "1",
      "\"a\\n\\u00e9\"",
      "[1,{\"b\":[]}]",
      "{\"x\":{\"y\":1},\"z\":\"\\t\"}",
      "[1,]",
      "[1 2]",
      "{\"a\":1,\"a\":2}",
      "{\"x\":1,\n\"x\":\n[1,\n2] }",
      "{\"a\":1,\"a\":[1,}",
      "\"\\uD83D\"",
      "\"a\x01\"",
      "\"\\x\"",
      "\"abc",
      "1e400",
      "9007199254740993",
      "NaN",
      "tru",
      "01",
      "{a:1}",
      "{\"a\" 1}",
      deep,
      "[" + deep + "]",
      "[{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6,\"g\":7,\"h\":8,\"i\":9,\"j\":10,\"k\":11,\"l\":12,"
      "\"m\":13,"
      "\"n\":14,\"o\":15,\"p\":16,\"q\":17,\"a\":18}]",
  };
  // `skip` is left out of this list, so its value is checked but not built.
  const std::string_view kept[] = {"keep"};
  for (const std::string& v : values) {
    for (const std::string& text :
         {"{\"keep\":" + v + ",\"skip\":2}", "{\"skip\":" + v + ",\n\"keep\":2}",
          "{\"keep\":1,\"keep\":" + v + "}", "{\"skip\":1,\"skip\":" + v + "}", "{\"skip\":" + v + "} x"}) {
      expect_members_of_whole(text, kept);
    }
  }
  // A text that is not an object is parsed whole.
  EXPECT_EQ(compact_json(*parse_json_members("[1,{\"a\":2}]", kept)), "[1,{\"a\":2}]");
}

// A reader of a members-only record that looks up a member outside the kept list would take a member
// the record holds for a missing one: with assertions on (as the tests are built) that lookup ends the
// program and names the member, wherever the record went since.
TEST(ParseJsonDeathTest, ALookupOutsideTheKeptMembersEndsTheProgram) {
#ifdef NDEBUG
  // assert() expands to nothing under NDEBUG, so the lookup would not end the program and there
  // would be no death to see.
  GTEST_SKIP() << "the check is made in builds with assertions";
#else
  // In this style the child process runs the test binary afresh up to the death check, which
  // avoids forking in the middle of a program that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string_view kept[] = {"event", "id"};
  auto record = parse_json_members(R"({"event":"node_finished","id":"a#1","outputs":{"x":1}})", kept);
  auto short_record = parse_json_members(R"({"event":"node_started"})", kept);
  ASSERT_TRUE(record && short_record);
  EXPECT_EQ(record->find("event")->as_text(), "node_finished");
  EXPECT_EQ(short_record->find("id"), nullptr) << "a kept member the line lacks is absent, as in the whole parse";
  // The expected text is a regular expression, so the brackets around the kept names are escaped.
  // The message lists these names in the order of `kept`.
  EXPECT_DEATH((void)record->find("outputs"),
               "member \"outputs\" read from a record parsed with only its kept members \\(event, id\\)");
  EXPECT_DEATH((void)short_record->find("plan"), "member \"plan\" read from a record parsed");
  // Taken before the next line moves the record away. The copy and the moved value must both still
  // carry the check, and `record` is not read after this.
  const JsonValue copied = *record;
  JsonList held{std::move(*record)};
  EXPECT_DEATH((void)copied.find("outputs"), "member \"outputs\"");
  EXPECT_DEATH((void)held.front().find("outputs"), "member \"outputs\"");
  // A member added to the record later is found; a whole parse and a kept member's own members are
  // never checked.
  held.front().as_object().insert_or_assign("outputs", JsonValue(1));
  EXPECT_NE(held.front().find("outputs"), nullptr);
  EXPECT_EQ(parse_json(R"({"event":"x"})")->find("outputs"), nullptr);
  // The object in `event` was built in full, so a key it lacks is simply absent.
  EXPECT_EQ(parse_json_members(R"({"event":{"a":1}})", kept)->find("event")->find("b"), nullptr);
#endif
}

// Keys read in place or through their escapes are the same keys: a repeat spelled otherwise is still a
// repeat, at the top and below it, among few keys and past the first sixteen.
TEST(ParseJson, MembersKnowAKeyWhateverItsSpelling) {
  // Twenty members, k0 to k19, with a comma left at the end so that each text below can add its
  // last member and close the object.
  std::string wide = "{";
  for (int i = 0; i < 20; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::vector<std::string> texts = {
      R"({"a":1,"\u0061":2})",
      R"({"\u0061":1,"a":2})",
      R"({"k\u0065ep":5,"keep":6})",
      R"({"k\u0065ep":5,"other":6})",
      R"({"x":{"a":1,"\u0061":2},"keep":1})",
      R"({"x":{"a\"b":1,"a\u0022b":2}})",
      R"({"x":[{"a":1},{"a":2}],"keep":[{"\u0061":1,"b":2}]})",
      R"({"\ud83d\ude00":1,"😀":2})",
      R"({"\ud83d":1})",
      R"({"a\x":1})",
      wide + R"("k3":0})",
      wide + R"("k\u0031\u0039":0})",
      wide + R"("keep":0})",
      wide + R"("keep":0,"k\u0065ep":1})",
      "{\"x\":" + wide + R"("k5":0}})",
      "{\"x\":" + wide + R"("y":0},"x":1})",
  };
  // `a` is kept as well, so repeats of it are tried both in a kept member at the top and inside an
  // unbuilt `x`.
  const std::string_view kept[] = {"keep", "a"};
  for (const std::string& text : texts) expect_members_of_whole(text, kept);
}

}  // namespace
}  // namespace zu::core
