#include <gtest/gtest.h>

#include "runtime/protocol/agent.hpp"
#include "runtime/protocol/display_scope.hpp"
#include "runtime/protocol/stand_in.hpp"
#include "support.hpp"

namespace zu::runtime {
namespace {

using core::JsonValue;
using test::json;

// Kept as text so that it can be spliced into larger JSON texts and also compared with what the
// tool writer gives back.
constexpr std::string_view kTool = R"({"name": "look", "description": "d", "parameters": {"type": "object"}})";

// Folds success and failure into one string, so that a table row needs a single expected column. A
// reader that starts accepting bad input then shows up as "read" against the expected message.
std::string run_outcome(std::string_view text) {
  auto r = agent_run_params_from_value(json(text));
  return r ? std::string("read") : r.error().message;
}

// Covers the object form and the positional array form of the same struct. In the object form
// images may be absent, while submit may be null but must be present; an empty agent_id and a
// max_steps of 0 are accepted, since the reader judges shape rather than sense.
TEST(AgentRunReader, FollowsItsMembersRules) {
  std::string tools = "[" + std::string(kTool) + "]";
  // The first column owns its strings because one row is joined at run time. In the array rows the
  // reported length is the index of the first required element that is absent: ["r", "a", "s",
  // "i"] has four elements, but index 4 is the optional images, so the refusal comes at tools,
  // index 5. Nine elements are enough, eleven are the most, and the twelfth is refused.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"run_id": "r", "agent_id": "", "system": "s", "instructions": "i", "tools": [], "max_steps": 0,
           "submit": null, "check": false})",
       "read"},
      {R"({"run_id": "r", "agent_id": "a", "system": "s", "instructions": "i", "tools": [], "max_steps": 1,
           "check": false})",
       "missing field `submit`"},
      {R"({"run_id": "r", "agent_id": "a", "system": "s", "instructions": "i", "tools": [], "max_steps": -1,
           "submit": null, "check": false})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"run_id": "r", "agent_id": "a", "system": "s", "instructions": "i", "tools": [], "max_steps": 2.5,
           "submit": null, "check": false})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"run_id": "r", "agent_id": "a", "system": "s", "instructions": "i", "tools": null, "max_steps": 1,
           "submit": null, "check": false})",
       "invalid type: null, expected a sequence"},
      {R"({"run_id": "r", "agent_id": "a", "system": "s", "instructions": "i", "tools": [], "max_steps": 1,
           "submit": [], "check": false})",
       "invalid type: sequence, expected a map"},
      {R"({"run_id": "r", "agent_id": "a", "system": "s", "instructions": "i", "tools": [{"name": "x"}],
           "max_steps": 1, "submit": null, "check": false})",
       "missing field `description`"},
      {R"(["r", "a", "s", "i", null, )" + tools + R"(, 3, {"type": "object"}, true])", "read"},
      {R"(["r", "a", "s", "i", null, [], 3, null, true, 1, 2])", "read"},
      {R"(["r", "a", "s", "i", null, [], 3, null, true, 1, 2, 0])",
       "invalid length 12, expected fewer elements in array"},
      {R"(["r", "a", "s", "i"])", "invalid length 5, expected struct AgentRunParams with 11 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct AgentRunParams"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(run_outcome(text), expected) << text;
  // Ten of the eleven positions are filled, the last of them with null, to check where the values
  // land and not just that the text is accepted.
  auto p = agent_run_params_from_value(json(R"(["r", "a", "s", "i", [{"file": "d"}], )" + tools +
                                            R"(, 3, {"type": "object"}, true, null])"));
  // Stops the test here on a refusal, because the lines below dereference the result.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->images->at(0).file, "d");
  EXPECT_EQ(p->tools.at(0).name, "look");
  EXPECT_TRUE(p->submit);
  EXPECT_FALSE(p->recent_images);
}

// Tool results are told apart by shape alone, so a text that fits no shape gets one general
// message. Check results have a single shape and therefore name the member at fault.
TEST(AgentAnswers, ToolResultsAndChecksReadTheirShapes) {
  // Exactly one of content and error must be present: both together are refused, and so is images
  // on its own. A null content and an empty error still count as present.
  const std::pair<std::string_view, std::string_view> tool_cases[] = {
      {R"({"content": null})", "read"},
      {R"({"content": {"a": 1}, "images": null})", "read"},
      {R"({"error": ""})", "read"},
      {R"({"content": 1, "error": "x"})", "data did not match any variant of untagged enum ToolInvokeResult"},
      {R"({"images": []})", "data did not match any variant of untagged enum ToolInvokeResult"},
      {R"(["x"])", "data did not match any variant of untagged enum ToolInvokeResult"},
  };
  for (const auto& [text, expected] : tool_cases) {
    auto r = tool_invoke_result_from_value(json(text));
    EXPECT_EQ(r ? "read" : r.error().message, expected) << text;
  }
  // std::get throws if another alternative was chosen, so this also proves that the error shape
  // won.
  EXPECT_EQ(std::get<ToolError>(*tool_invoke_result_from_value(json(R"({"error": "boom"})"))).error, "boom");

  // The refusal member may be null but not absent, and a one-element array stands for the whole
  // struct.
  const std::pair<std::string_view, std::string_view> check_cases[] = {
      {R"({"refusal": null})", "read"},
      {R"(["too long"])", "read"},
      {R"({})", "missing field `refusal`"},
      {R"({"refusal": null, "note": 1})", "unknown field `note`, expected `refusal`"},
      {R"([])", "invalid length 0, expected struct AgentCheckResult with 1 element"},
  };
  for (const auto& [text, expected] : check_cases) {
    auto r = agent_check_result_from_value(json(text));
    EXPECT_EQ(r ? "read" : r.error().message, expected) << text;
  }
}

TEST(AgentWriters, LeaveOutWhatEachRoleDoesNotCarry) {
  AgentMessage user{AgentRole::user, "do it", {}, {}, {}, std::nullopt};
  AgentMessage assistant{AgentRole::assistant, "", {}, {}, {}, std::nullopt};
  // The first call holds a JSON null as its id and the second holds no id at all. The writer must
  // keep them apart: "id":null for the first, no id key for the second.
  assistant.tool_calls.push_back({JsonValue(), "look", "{}"});
  assistant.tool_calls.push_back({std::nullopt, "look", R"({"a":1})"});
  AgentMessage tool{AgentRole::tool, "seen", {FileValue{"d"}}, {}, "look", "c1"};
  // Usd counts millionths of a dollar, so 250'000 is written as 0.25.
  AgentRunResult result{AgentSubmitted{json(R"({"x": 1})")}, {user, assistant, tool}, 2, core::Usd{250'000}};
  // The user message carries only role and content, the assistant adds tool_calls, and the tool
  // message adds images, name and tool_call_id. An empty content is still written.
  EXPECT_EQ(core::compact_json(agent_run_result_to_value(result)),
            R"({"submitted":{"x":1},"transcript":[{"role":"user","content":"do it"},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":null,"name":"look","arguments":"{}"},)"
            R"({"name":"look","arguments":"{\"a\":1}"}]},)"
            R"({"role":"tool","content":"seen","images":[{"file":"d"}],"name":"look","tool_call_id":"c1"}],)"
            R"("turns":2,"cost_usd":0.25})");
  // With a text outcome the leading key changes from submitted to text, while the cleared
  // transcript stays as an empty list instead of disappearing.
  result.outcome = AgentText{"done"};
  result.transcript.clear();
  EXPECT_EQ(core::compact_json(agent_run_result_to_value(result)),
            R"({"text":"done","transcript":[],"turns":2,"cost_usd":0.25})");
  // Here an absent call_id is written as null, unlike the absent id of a tool call above, which
  // loses its key.
  EXPECT_EQ(core::compact_json(tool_invoke_params_to_value({"r", "a", std::nullopt, "look", json("{}")})),
            R"({"run_id":"r","agent_id":"a","call_id":null,"name":"look","arguments":{}})");
  EXPECT_EQ(core::compact_json(agent_check_params_to_value({"r", "a", JsonValue()})),
            R"({"run_id":"r","agent_id":"a","value":null})");
  // Sends the sample tool through the reader and back out. The params are a temporary, which lives
  // long enough because the tool is written within the same expression.
  EXPECT_EQ(core::compact_json(agent_tool_to_value(*agent_run_params_from_value(json(
                R"(["r", "a", "s", "i", null, [)" + std::string(kTool) + R"(], 1, null, false])"))->tools.begin())),
            R"({"name":"look","description":"d","parameters":{"type":"object"}})");
}

// An answer needs both files and data; a decline is exactly {"decline": true}.
TEST(StandInMessages, AnswersOrDeclinesAndNothingElse) {
  // Shows the three ways to give a file: an array with kind, an array without it, and an object
  // whose kind is null and whose base64 is empty.
  auto answer = stand_in_answer_result_from_value(
      json(R"({"files": {"image": ["aGk=", "image/png"], "mask": ["aGk="], "b": {"base64": "", "kind": null}},
               "data": null})"));
  ASSERT_TRUE(answer) << answer.error().message;
  const auto& files = std::get<StandInAnswer>(*answer).files;
  EXPECT_EQ(files.at("image"), (StandInFileWire{"aGk=", "image/png"}));
  EXPECT_FALSE(files.at("mask").kind);
  // The map keeps document order; sorting would have put "b" first.
  EXPECT_EQ(files.begin()->first, "image");
  EXPECT_TRUE(std::holds_alternative<StandInDecline>(*stand_in_answer_result_from_value(json(R"({"decline": true})"))));
  // Near misses of both shapes: decline false or of the wrong type, a decline with an extra
  // member, files without data, and file arrays of zero or three elements. None of them may fall
  // through to the other shape.
  for (std::string_view text : {R"({"decline": false})", R"({"decline": true, "reason": "busy"})",
                                R"({"decline": "yes"})", "{}", "null", R"({"files": {}})",
                                R"({"files": {"a": []}, "data": 1})", R"({"files": {"a": ["x", null, 1]}, "data": 1})"})
    EXPECT_EQ(stand_in_answer_result_from_value(json(text)).error().message,
              "data did not match any variant of untagged enum StandInAnswerResult")
        << text;

  StandInAnswerParams params{"image.generate", {"m@p", "f"}, json(R"({"z": {"file": "d"}, "a": 1})"), {1}, "k",
                             {"i#1", "i", "i"}, {}};
  // The request keeps z before a, and the empty files map is written as {}.
  EXPECT_EQ(core::compact_json(stand_in_answer_params_to_value(params)),
            R"({"capability":"image.generate","route":{"id":"m@p","fingerprint":"f"},"request":{"z":{"file":"d"},"a":1},)"
            R"("take":[1],"key":"k","instance":{"id":"i#1","path":"i","step":"i"},"files":{}})");
  EXPECT_EQ(core::compact_json(stand_in_load_params_to_value({"s.py", "answer"})), R"({"path":"s.py","function":"answer"})");
}

TEST(DisplayScopes, WriteEveryMemberWithNullsKept) {
  // The members are set by position, so the order of this list has to follow the declaration of
  // Scope.
  Scope scope{"scope:w#1", std::nullopt, "workflow", "w", "w", {}, "W", std::nullopt, {}, {}, {}, {"a#1"}, {}};
  scope.ports.outputs = {"out"};
  scope.output_bindings.push_back({"a#1", "seed", "out", SourceKind::fact});
  // Absent parent and source become null, and empty lists and maps are written out, so a consumer
  // finds the same keys in a sparse scope as in a full one.
  EXPECT_EQ(core::compact_json(scope_to_value(scope)),
            R"({"id":"scope:w#1","parent":null,"kind":"workflow","path":"w","step":"w","take":[],"title":"W",)"
            R"("source":null,"ports":{"inputs":{},"outputs":["out"]},"input_bindings":[],)"
            R"("output_bindings":[{"source":"a#1","source_port":"seed","target_port":"out","source_kind":"fact"}],)"
            R"("nodes":["a#1"],"pending":[]})");
  EXPECT_EQ(source_kind_to_value(SourceKind::scope_output), JsonValue("scope_output"));
}

}  // namespace
}  // namespace zu::runtime
