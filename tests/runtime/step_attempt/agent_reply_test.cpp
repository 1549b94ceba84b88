/*
 * Feeds literal JSON replies to the agent reply reader and checks both its refusals and what it
 * reads. A refused text goes through read_agent_reply, which gives the bare reason, and through
 * parse_agent_reply, which puts a fixed prefix before the same reason. Accepted calls are followed
 * through transcript_tool_call and agent_tool_call_to_value to their canonical JSON.
 */
#include "runtime/step_attempt/agent_reply.hpp"

#include <gtest/gtest.h>

namespace zu::runtime {
namespace {

core::JsonValue reply_json(std::string_view text) { return core::parse_json(text).value(); }

TEST(AgentReply, ReasonsInCheckOrder) {
  struct Case {
    const char* data;
    const char* reason;
  };
  // Indexes in the reasons count from 0, so the sound first call in the last case makes its reason
  // say tool_calls[1]. A null id passes and the missing name is reported instead, while null
  // arguments are refused although absent ones are accepted.
  const Case cases[] = {
      {"[]", "the reply is not an object"},
      {R"({"text":5})", "text is not a string"},
      {R"({"tool_calls":{}})", "tool_calls is not a list"},
      {R"({"tool_calls":[1]})", "tool_calls[0] is not an object"},
      {R"({"tool_calls":[{"id":3,"name":"a"}]})", "tool_calls[0].id is not a string"},
      {R"({"tool_calls":[{"name":4}]})", "tool_calls[0] has no name"},
      {R"({"tool_calls":[{"id":null}]})", "tool_calls[0] has no name"},
      {R"({"tool_calls":[{"name":"a","arguments":"{\"x\":1}"}]})", "tool_calls[0].arguments is not an object"},
      {R"({"tool_calls":[{"name":"a"},{"name":"b","arguments":null}]})", "tool_calls[1].arguments is not an object"},
  };
  for (const Case& c : cases) {
    auto reply = read_agent_reply(reply_json(c.data));
    // "(read)" takes the place of a reason when a text is wrongly accepted, so the failure shows
    // as a plain mismatch.
    EXPECT_EQ(reply.has_value() ? "(read)" : reply.error(), c.reason) << c.data;
    auto checked = parse_agent_reply(reply_json(c.data));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), std::string(R"(the reply is not {"text", "tool_calls"}: )") + c.reason);
  }
}

TEST(AgentReply, ReadsTextCallsAndTranscriptForm) {
  // Null counts as absent for both keys, and an unknown key is ignored.
  for (const char* empty : {"{}", R"({"text":null,"tool_calls":null,"other":1})"}) {
    auto reply = read_agent_reply(reply_json(empty));
    ASSERT_TRUE(reply.has_value()) << empty;
    EXPECT_EQ(reply->text, "");
    EXPECT_TRUE(reply->calls.empty());
  }
  auto reply = read_agent_reply(
      reply_json(R"({"text":"hi","tool_calls":[{"id":"c1","name":"look","arguments":{"b":1.0,"a":[true]}},{"name":""},{"id":null,"name":"x"}]})"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->text, "hi");
  ASSERT_EQ(reply->calls.size(), 3u);
  AgentToolCall first = transcript_tool_call(reply->calls[0]);
  EXPECT_EQ(first.name, "look");
  // The arguments become canonical text here: keys are sorted and 1.0 is written as 1.
  EXPECT_EQ(first.arguments, R"({"a":[true],"b":1})");
  EXPECT_EQ(core::canonical_json(agent_tool_call_to_value(first)), R"({"arguments":"{\"a\":[true],\"b\":1}","id":"c1","name":"look"})");
  AgentToolCall second = transcript_tool_call(reply->calls[1]);
  EXPECT_FALSE(second.id.has_value());
  EXPECT_EQ(second.arguments, "{}");
  EXPECT_EQ(core::canonical_json(agent_tool_call_to_value(second)), R"({"arguments":"{}","name":""})");
  AgentToolCall third = transcript_tool_call(reply->calls[2]);
  // An absent id stays unset and is left out of the value, but an explicit null is kept as a JSON
  // null.
  ASSERT_TRUE(third.id.has_value());
  EXPECT_TRUE(third.id->is_null());
}

}  // namespace
}  // namespace zu::runtime
