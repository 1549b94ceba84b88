// The agent loop over a scripted turn caller: each turn request compared whole, the submit tool and
// its schema, the turn limit, failures with the transcript, and pictures left out of older messages.

#include <gtest/gtest.h>

#include "runtime/step_attempt/run_file_table.hpp"
#include "session_rig.hpp"

namespace zu::testing {
namespace {

using Turns = ScriptedTurns;

// Rig and scripted caller are members, so gtest builds a fresh pair for each test: recorded
// requests and a kept engine fault cannot leak from one test into another. Within one test they do
// carry over from run to run.
class AgentLoop : public ::testing::Test {
 protected:
  SessionRig rig;
  Turns turns;

  // Drives one whole agent run on the rig's executor and hands back its answer. The lambda borrows
  // turns and tools by reference, which holds because run_on gives the result back before this
  // frame ends. It is mutable so that the parsed params can be moved into the loop.
  rt::HostAnswer run(std::string_view params) {
    rt::NodeTools tools = rt::NodeTools::from_session(*rig.session);
    return rt::testing::run_on(rig.executor(), [&, p = json(params)]() mutable {
      return rt::run_agent_loop(rig.session, std::move(p), turns, tools);
    });
  }
};

// No submit schema here, so a plain text reply may end the run. max_tokens is set, and must
// therefore turn up in the turn request; kSubmit leaves it out and its request has no such member.
constexpr const char* kPlain =
    R"({"run_id":"0123456789abcdef-1","agent_id":"a1","system":"sys","instructions":"do it",)"
    R"("tools":[{"name":"look","description":"d","parameters":{"type":"object"}}],"max_steps":3,"submit":null,"check":false,"max_tokens":64})";

TEST_F(AgentLoop, TextEndsTheRunWithTheWholeTranscript) {
  // The second argument is the turn's cost in millionths of a dollar: 2500 / 1,000,000 gives the
  // cost_usd of 0.0025 below. The null tool_calls must come out as an empty list in the
  // transcript.
  turns.script = {Turns::reply(R"({"text":"done","tool_calls":null})", 2500)};
  auto answer = run(kPlain);
  ASSERT_TRUE(answer.has_value()) << answer_text(answer);
  // Canonical JSON sorts the members, so the answer can be compared as one string and an extra or
  // missing member fails the test.
  EXPECT_EQ(core::canonical_json(*answer),
            R"({"cost_usd":0.0025,"text":"done","transcript":[{"content":"do it","role":"user"},)"
            R"({"content":"done","role":"assistant","tool_calls":[]}],"turns":1})");
  ASSERT_EQ(turns.requests.size(), 1u);
  // The request was recorded before the reply came, so its messages hold just the instructions.
  // With a null submit the model is free to answer in text, hence tool_choice auto.
  EXPECT_EQ(turns.requests[0],
            R"({"max_tokens":64,"messages":[{"content":"do it","role":"user"}],"system":"sys","tool_choice":"auto",)"
            R"("tools":[{"description":"d","name":"look","parameters":{"type":"object"}}]})");
}

// With a schema under submit the loop offers a submit tool of its own, although tools is empty,
// and the run ends through that tool.
constexpr const char* kSubmit =
    R"({"run_id":"0123456789abcdef-1","agent_id":"a1","system":"s","instructions":"i","tools":[],"max_steps":2,)"
    R"("submit":{"type":"object","properties":{"title":{"type":"string"}},"required":["title"],"additionalProperties":false},"check":false})";

TEST_F(AgentLoop, SubmitIsRequiredNudgedAndValidated) {
  // The first reply has text but no call, so the loop adds a nudge and takes another turn. The
  // second carries three calls: c1 misspells title and is refused, c2 fits the schema and ends the
  // run, and the call to never leaves no message in the transcript. The true flag marks that
  // second turn as stored.
  turns.script = {Turns::reply(R"({"text":"thinking"})", 100),
                  Turns::reply(R"({"tool_calls":[{"id":"c1","name":"submit","arguments":{"titel":"x"}},)"
                               R"({"id":"c2","name":"submit","arguments":{"title":"ok"}},{"name":"never","arguments":{}}]})",
                               100, true)};
  auto answer = run(kSubmit);
  ASSERT_TRUE(answer.has_value()) << answer_text(answer);
  const core::JsonObject& result = answer->as_object();
  EXPECT_EQ(core::canonical_json(result.at("submitted")), R"({"title":"ok"})");
  // A stored turn still counts as a turn, though its cost of 100 is left out: the total stays at
  // 100 / 1,000,000 = 0.0001.
  EXPECT_EQ(result.at("turns"), core::JsonValue(std::uint64_t{2}));
  EXPECT_EQ(core::canonical_json(result.at("cost_usd")), "0.0001") << "a stored turn costs nothing";
  const core::JsonList& transcript = result.at("transcript").as_list();
  // The five are the instructions, the text reply, the nudge, the reply with the calls, and the
  // refusal of c1. The accepted submit adds no tool message.
  ASSERT_EQ(transcript.size(), 5u) << core::canonical_json(result.at("transcript"));
  EXPECT_EQ(core::canonical_json(transcript[2]), R"({"content":"Finish by calling submit.","role":"user"})");
  EXPECT_EQ(core::canonical_json(transcript[4]),
            R"({"content":"refused: the answer: the property \"titel\" is not allowed","name":"submit","role":"tool","tool_call_id":"c1"})");
  ASSERT_EQ(turns.requests.size(), 2u);
  // The second request repeats the conversation up to the nudge. A submit schema turns tool_choice
  // to required, and the schema itself is sent as the parameters of the submit tool.
  EXPECT_EQ(turns.requests[1],
            R"({"messages":[{"content":"i","role":"user"},{"content":"thinking","role":"assistant","tool_calls":[]},)"
            R"({"content":"Finish by calling submit.","role":"user"}],"system":"s","tool_choice":"required",)"
            R"("tools":[{"description":"Finish: submit the answer this task asks for.","name":"submit",)"
            R"("parameters":{"additionalProperties":false,"properties":{"title":{"type":"string"}},"required":["title"],"type":"object"}}]})");
}

TEST_F(AgentLoop, TheTurnLimitComesAfterTheLastTurnsCalls) {
  // With a null submit there is no submit tool, so this call is answered as an unknown name. One
  // step is allowed, and the call is still answered before the limit ends the run.
  turns.script = {Turns::reply(R"({"tool_calls":[{"id":null,"name":"submit","arguments":{}}]})")};
  auto answer = run(R"({"run_id":"0123456789abcdef-1","agent_id":"a","system":"s","instructions":"i","tools":[],"max_steps":1,"submit":null,"check":false})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, -32020);
  EXPECT_EQ(answer.error().message, "the agent did not finish within 1 turns");
  ASSERT_TRUE(answer.error().data.has_value());
  // A null id stays in the assistant message, but the tool message then has no tool_call_id. The
  // arguments are kept as text, so the empty object reads "{}".
  EXPECT_EQ(core::canonical_json(answer.error().data->as_object().at("transcript")),
            R"([{"content":"i","role":"user"},{"content":"","role":"assistant","tool_calls":[{"arguments":"{}","id":null,"name":"submit"}]},)"
            R"({"content":"no tool named submit","name":"submit","role":"tool"}])");
}

TEST_F(AgentLoop, TurnFailuresCarryTheTranscript) {
  // The failure brings data of its own, to show that the loop adds the transcript beside the
  // capability member instead of replacing the object.
  core::JsonObject data;
  data.insert_or_assign("capability", "agent.turn");
  turns.script = {std::unexpected(rt::CallFailure::coded(
      rt::rpc_error_with_data(rt::rpc_error_new(rt::ErrorCode::over_bound, "no more turns"), core::JsonValue(data))))};
  auto coded = run(kPlain);
  ASSERT_FALSE(coded.has_value());
  EXPECT_EQ(coded.error().code, -32011);
  EXPECT_EQ(core::canonical_json(*coded.error().data),
            R"({"capability":"agent.turn","transcript":[{"content":"do it","role":"user"}]})");

  turns.requests.clear();
  // An internal failure has no code of its own: it is answered as -32099 and also kept in the
  // session as an engine fault.
  turns.script = {std::unexpected(rt::CallFailure::internal("broken ledger"))};
  auto fault = run(kPlain);
  EXPECT_EQ(answer_text(fault), R"(-32099 broken ledger data {"transcript":[{"content":"do it","role":"user"}]})");
  // The session keeps the first fault it is given, so reading this text also shows that the coded
  // failure of the earlier run was not kept as one.
  EXPECT_EQ(rig.session->session_lock_take(), "broken ledger");

  // A stored reply of the wrong shape is refused like a fresh one, and its key goes into the error
  // data so that the stored entry can be found.
  turns.script = {Turns::reply(R"({"text":1})", 0, true, std::string(64, 'e'))};
  auto stored = run(kPlain);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().code, -32016);
  EXPECT_EQ(stored.error().message, R"(agent.turn answered something other than {"text", "tool_calls"}: text is not a string)");
  EXPECT_EQ(core::canonical_json(*stored.error().data),
            R"({"capability":"agent.turn","key":")" + std::string(64, 'e') + R"(","transcript":[{"content":"do it","role":"user"}]})");
}

// Each case breaks one rule that is checked before the first turn. The caller has no script, and
// the empty request list at the end covers all the cases together.
TEST_F(AgentLoop, StartRefusalsSendNothing) {
  std::string digest(64, 'd');
  struct Case {
    std::string params;
    std::string answer;
  };
  auto with = [](std::string members) {
    return R"({"run_id":"0123456789abcdef-1","agent_id":"a","system":"s","instructions":"i",)" + members + "}";
  };
  // The name submit is reserved even when the run has no submit schema. Expected texts that end in
  // a colon and a space stop there, as the details that follow are not fixed by this test.
  const Case cases[] = {
      {with(R"("tools":[],"max_steps":1,"submit":null,"check":false,"extra":1)"), "-32602 agent.run: "},
      {with(R"("images":[{"file":")" + digest + R"("}],"tools":[],"max_steps":1,"submit":null,"check":false)"),
       "-32024 images[0] names the file " + digest + ", which this run was not handed"},
      {with(R"("tools":[],"max_steps":0,"submit":null,"check":false)"), "-32602 an agent takes at least 1 step (max_steps)"},
      {with(R"("tools":[{"name":"submit","description":"","parameters":{}}],"max_steps":1,"submit":null,"check":false)"),
       "-32602 submit is the agent's own tool; name yours otherwise"},
      {with(R"("tools":[{"name":"t","description":"","parameters":{"x":{"missing":true}}}],"max_steps":1,"submit":null,"check":false)"),
       "-32602 tools[0].parameters.x: an object holding only `missing` in this shape is reserved for ZU's own values"},
      {with(R"("tools":[],"max_steps":1,"submit":{"type":5},"check":false)"), "-32602 the submit schema is not a JSON Schema: "},
  };
  for (const Case& c : cases) {
    std::string got = answer_text(run(c.params));
    EXPECT_TRUE(got.starts_with(c.answer)) << got;
    // answer_text writes " data " before an error's data, as the turn failures show. A start
    // refusal has no transcript to carry, so that part must be absent.
    EXPECT_EQ(got.find(" data "), std::string::npos) << got;
  }
  EXPECT_TRUE(turns.requests.empty());
}

// Each letter becomes a digest of 64 copies of itself, so a test can tell by the letter which
// picture survived.
rt::AgentMessage pictured(std::string content, std::vector<char> names) {
  rt::AgentMessage m;
  m.content = std::move(content);
  for (char c : names) m.images.push_back(rt::FileValue{std::string(64, c)});
  return m;
}

TEST(ElideOlderPictures, NewestPicturesFirstWithNotes) {
  std::vector<rt::AgentMessage> transcript = {pictured("old", {'a', 'b'}), pictured("plain", {}),
                                              pictured("new", {'c', 'd'})};
  // Pictures are counted from the newest back. With room for one, d stays and c goes, which gives
  // "new" a note of 1; a and b both go, which gives "old" a note of 2. A message without pictures
  // gets no note.
  auto one = rt::elide_older_pictures(transcript, 1);
  EXPECT_TRUE(one[0].images.empty());
  EXPECT_EQ(one[0].content, "old\n[2 older picture(s) not shown]");
  EXPECT_EQ(one[1].content, "plain");
  ASSERT_EQ(one[2].images.size(), 1u);
  EXPECT_EQ(one[2].images[0].file, std::string(64, 'd'));
  EXPECT_EQ(one[2].content, "new\n[1 older picture(s) not shown]");
  auto none = rt::elide_older_pictures(transcript, 0);
  EXPECT_TRUE(none[0].images.empty() && none[2].images.empty());
  EXPECT_EQ(none[2].content, "new\n[2 older picture(s) not shown]");
  // No limit is not the same as 0: nullopt keeps the pictures and adds no notes, while 0 drops
  // them.
  auto all = rt::elide_older_pictures(transcript, std::nullopt);
  EXPECT_EQ(all[0].images.size(), 2u);
  EXPECT_EQ(all[0].content, "old");
  EXPECT_EQ(transcript[2].images.size(), 2u) << "the transcript itself keeps every picture";
}

TEST(ElideOlderPictures, TheTurnRequestShowsTheElidedTranscript) {
  std::vector<rt::AgentMessage> transcript = {pictured("old", {'a', 'b'}), pictured("plain", {}),
                                              pictured("new", {'c', 'd'})};
  // Building the request must elide by params.recent_images on its own, so the full transcript is
  // passed in and the messages are compared with one elided by hand, for a limit of 1, of 0 and
  // none.
  for (std::optional<std::uint64_t> recent : {std::optional<std::uint64_t>(1), std::optional<std::uint64_t>(0),
                                              std::optional<std::uint64_t>()}) {
    rt::AgentRunParams params;
    params.recent_images = recent;
    core::JsonList shown;
    for (const auto& m : rt::elide_older_pictures(transcript, recent)) shown.push_back(rt::agent_message_to_value(m));
    core::JsonValue request = rt::build_turn_request(params, {}, "auto", transcript);
    // find gives a null pointer for a missing member, so this must stop the test before the next
    // line reads through it.
    ASSERT_NE(request.find("messages"), nullptr);
    EXPECT_EQ(*request.find("messages"), core::JsonValue(shown)) << (recent ? std::to_string(*recent) : "all");
  }
}

}  // namespace
}  // namespace zu::testing
