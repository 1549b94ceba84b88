// The answer readers (tool calls, structured content and its envelopes) and the usage record.

#include <gtest/gtest.h>

#include "providers/chat/chat_answers.hpp"

namespace zu::providers {
namespace {

using core::JsonValue;

// Feeds chat messages written as JSON text to the answer readers and compares the outcome as
// compact JSON, or as the exact error text. A row's message is parsed here, handed to
// parse_tool_calls or parse_structured_content, and printed back by answers_compact, so member
// order counts as well as values. The unwrapping and usage tests skip the message step. Malformed
// row text makes value() throw, so a broken row does not look like a reader's refusal.
core::JsonObject message(std::string_view text) { return core::parse_json(text).value().as_object(); }
std::string answers_compact(const JsonValue& v) { return core::compact_json(v); }

// Text parts join in order and the others are skipped without an error: "a", a picture, "b" and
// the number 3 give "ab". Null or numeric content reads as empty text. Arguments arrive as JSON
// text, where empty text means {}, but a list, broken JSON or a bare number is refused.
TEST(ParseToolCalls, TextAndCalls) {
  struct Case {
    const char* message;
    const char* turn;  // or the error
    bool ok;
  } cases[] = {
      {R"({"content":null,"tool_calls":null})", R"({"text":"","tool_calls":[]})", true},
      {R"({"content":[{"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":"b"},{"type":"text","text":3}]})",
       R"({"text":"ab","tool_calls":[]})", true},
      {R"({"content":7})", R"({"text":"","tool_calls":[]})", true},
      {R"({"content":"go","tool_calls":[{"id":"c1","function":{"name":"look","arguments":"{\"q\":2}"}},{"id":"c2","function":{"name":"x","arguments":""}}]})",
       R"({"text":"go","tool_calls":[{"id":"c1","name":"look","arguments":{"q":2}},{"id":"c2","name":"x","arguments":{}}]})", true},
      {R"({"tool_calls":{}})", "returned malformed tool calls", false},
      {R"({"tool_calls":[{"id":"","function":{"name":"x","arguments":"{}"}}]})", "returned a tool call without an id or name", false},
      {R"({"tool_calls":[{"id":"c","function":{"name":"x","arguments":"[1]"}}]})", "returned non-object tool arguments", false},
      {R"({"tool_calls":[{"id":"c","function":{"name":"x","arguments":"{"}}]})", "returned invalid JSON tool arguments", false},
      {R"({"tool_calls":[{"id":"c","function":{"name":"x","arguments":3}}]})", "returned a tool call without arguments", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = parse_tool_calls(message(c.message));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(answers_compact(*got), c.turn);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.turn);
    }
  }
}

// List parts are joined before parsing, so "[1," and "2]" become [1,2] though neither parses
// alone. An object in parsed wins even over broken content, while a list there is passed over for
// content.
TEST(ParseStructuredContent, ContentParsedAndEnvelopes) {
  struct Case {
    const char* message;
    const char* value;
    bool ok;
  } cases[] = {
      {R"({"content":"  "})", "returned empty content", false},
      {R"({"content":null})", "returned empty content", false},
      {R"({"content":"{"})", "returned invalid JSON content", false},
      {R"({"content":" {\"a\":1} "})", R"({"a":1})", true},
      {R"({"content":[{"type":"text","text":"[1,"},{"type":"text","text":"2]"}]})", "[1,2]", true},
      {R"({"parsed":{"b":2},"content":"{"})", R"({"b":2})", true},
      {R"({"parsed":[1],"content":"{\"c\":3}"})", R"({"c":3})", true},
      {R"({"content":"{\"completionState\":\"complete\",\"entries\":[[\"a\",1],[\"b\",{\"items\":[1,2]}]]}"})",
       R"({"a":1,"b":{"items":[1,2]}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = parse_structured_content(message(c.message));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(answers_compact(*got), c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.value);
    }
  }
}

// An envelope is opened when its shape fits: an entry without a value, or the unknown member
// other, leaves the whole object as it was, nested envelopes included. With a repeated key the
// first place and the last value stay, so a, b, a gives {"a":3,"b":2}. Text that holds an envelope
// is opened too; text holding other JSON stays text.
TEST(UnwrapStructuredValue, Rules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"completionState":"partial","value":"x"})", R"("x")"},
      {R"({"completionState":"complete","entries":[["a"]]})", R"({"completionState":"complete","entries":[["a"]]})"},
      {R"({"completionState":"complete","entries":[["a",1],["b",2],["a",{"completionState":"x","value":3}]]})",
       R"({"a":3,"b":2})"},
      {R"({"completionState":"partial","items":[{"completionState":"c","value":1},2]})", "[1,2]"},
      {R"({"completionState":"partial","other":{"completionState":"x","value":1}})",
       R"({"completionState":"partial","other":{"completionState":"x","value":1}})"},
      {R"({"k":"{\"completionState\":\"partial\",\"value\":[1]}","t":"{\"a\":1}","u":" x"})", R"({"k":[1],"t":"{\"a\":1}","u":" x"})"},
      {R"([{"completionState":"p","value":null},true,2.5])", "[null,true,2.5]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answers_compact(unwrap_structured_value(core::parse_json(c.in).value())), c.out) << c.in;
}

TEST(UsageCost, MembersInOrderAbsentLeftOut) {
  runtime::TokenUsage dollars;
  dollars.input_tokens = 10;
  // A count of 0 that was set is written, while an unset one is left out.
  dollars.output_tokens = 0;
  EXPECT_EQ(answers_compact(usage_cost(dollars, false)),
            R"({"billing":"dollars","input_tokens":10,"output_tokens":0})");
  // Filled in a different order from the expected text, so the output order must come from
  // usage_cost itself.
  runtime::TokenUsage plan;
  plan.output_tokens = 3;
  plan.cached_input_tokens = 2;
  plan.input_tokens = 1;
  plan.agent_model = "gpt";
  plan.runtime = "codex";
  EXPECT_EQ(
      answers_compact(usage_cost(plan, true)),
      R"({"billing":"plan","runtime":"codex","agent_model":"gpt","input_tokens":1,"cached_input_tokens":2,"output_tokens":3})");
  EXPECT_EQ(answers_compact(usage_cost({}, false)), R"({"billing":"dollars"})");
}

}  // namespace
}  // namespace zu::providers
