// Local reference expansion with its bounds, the strict rewrite, and the tool and tool-call forms.

#include <gtest/gtest.h>

#include "providers/chat/schema.hpp"
#include "providers/chat/tool_calls.hpp"

namespace zu::providers {
namespace {

// Drives the schema and tool helpers with JSON text and compares their results as compact JSON or
// exact error text. It starts with the expansion of local references and the strict rewrite, which
// tool parameters also go through, then covers tool calls in both directions and the picture parts
// of a message. The expansion also gets generated schemas that reach its depth and visit bounds
// exactly and then pass them. This helper turns unparsable row text into a failed expectation and
// a default value, so the test goes on.
core::JsonValue json(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : core::JsonValue();
}

// A refusal becomes text with the prefix "error: ", so one table column can hold either outcome
// and a result cannot pass for a failure.
std::string expand_text(std::string_view schema) {
  auto r = expand_local_refs(json(schema));
  return r ? core::compact_json(*r) : "error: " + r.error();
}

TEST(ExpandLocalRefs, InlinesDefinitionsWithSiblingsOverriding) {
  // Without $defs a reference stays as it is, and so do other forms such as other.json. Members
  // beside a reference win over the definition's: description becomes mine in its old place, and
  // title is added at the end. All text after #/$defs/ is one name, so a/b is a key and not a
  // path. A definition that is not an object, such as true, counts as unknown.
  struct Case {
    std::string schema, want;
  } cases[] = {
      {R"({"properties":{"a":{"$ref":"#/$defs/A"}}})", R"({"properties":{"a":{"$ref":"#/$defs/A"}}})"},
      {R"({"$defs":{"A":{"type":"string","description":"d"}},"properties":{"a":{"$ref":"#/$defs/A","description":"mine","title":"t"}}})",
       R"({"properties":{"a":{"type":"string","description":"mine","title":"t"}}})"},
      {R"({"$defs":{"A":{"type":"string"}},"items":[{"$ref":"#/$defs/A"},{"$ref":"#/$defs/A"}]})",
       R"({"items":[{"type":"string"},{"type":"string"}]})"},
      {R"({"$defs":{"A":{"$ref":"#/$defs/B"},"B":{"type":"null","$defs":{"x":1}}},"$ref":"#/$defs/A"})", R"({"type":"null"})"},
      {R"({"$defs":{"A":{}},"a":{"$ref":"#/definitions/A"},"b":{"$ref":"other.json"}})",
       R"({"a":{"$ref":"#/definitions/A"},"b":{"$ref":"other.json"}})"},
      {R"({"$defs":{"a/b":{"const":1}},"x":{"$ref":"#/$defs/a/b"}})", R"({"x":{"const":1}})"},
      {R"({"$defs":{},"x":{"$ref":"#/$defs/"}})", "error: unknown local schema reference: #/$defs/"},
      {R"({"$defs":{},"x":{"$ref":"#/$defs/Missing"}})", "error: unknown local schema reference: #/$defs/Missing"},
      {R"({"$defs":{"A":true},"x":{"$ref":"#/$defs/A"}})", "error: unknown local schema reference: #/$defs/A"},
      {R"({"$defs":{"A":{"items":{"$ref":"#/$defs/A"}}},"x":{"$ref":"#/$defs/A"}})", "error: cyclic local schema reference: #/$defs/A"},
      {R"({"$defs":{"A":{"$ref":"#/$defs/B"},"B":{"not":{"$ref":"#/$defs/A"}}},"x":{"$ref":"#/$defs/A"}})",
       "error: cyclic local schema reference: #/$defs/A"},
  };
  // A cycle is named by the reference that closes the loop: going from A to B and back to A
  // reports A.
  for (const Case& c : cases) EXPECT_EQ(expand_text(c.schema), c.want) << c.schema;
}

// A chain of definitions D0 → D1 → ... each wrapping the next in {"items": ...}.
core::JsonValue chain(int links) {
  // With links = 2 this holds D0, D1 and D2, and the whole expands to
  // {"items":{"items":{"type":"null"}}}.
  core::JsonObject defs;
  for (int i = 0; i < links; ++i) {
    core::JsonObject ref;
    ref.insert({"$ref", core::JsonValue("#/$defs/D" + std::to_string(i + 1))});
    core::JsonObject def;
    def.insert({"items", core::JsonValue(std::move(ref))});
    defs.insert({std::string("D").append(std::to_string(i)), core::JsonValue(std::move(def))});
  }
  // The last definition refers to nothing, so the chain ends and a refusal can only come from its
  // depth, not from a cycle.
  defs.insert({"D" + std::to_string(links), core::JsonValue(core::JsonObject{{"type", core::JsonValue("null")}})});
  core::JsonObject root;
  root.insert({"$defs", core::JsonValue(std::move(defs))});
  root.insert({"$ref", core::JsonValue("#/$defs/D0")});
  return core::JsonValue(std::move(root));
}

TEST(ExpandLocalRefs, RefusesAResultDeeperThanTheReaderAccepts) {
  // Root object at 0, and each link one level down; the last "type" value sits at links + 1.
  auto fits = expand_local_refs(chain(511));
  ASSERT_TRUE(fits.has_value()) << fits.error();
  // With 511 links the type value sits at level 512, the deepest allowed. Parsing the written
  // result again ties this bound to the parser's own, so a parser that takes fewer levels fails
  // here.
  std::string text = core::compact_json(*fits);
  EXPECT_TRUE(core::parse_json(text).has_value());  // exactly as deep as the reader takes
  auto deep = expand_local_refs(chain(512));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "local schema references expand deeper than 512 levels");
  auto very = expand_local_refs(chain(20000));  // would exhaust the stack without the bound
  ASSERT_FALSE(very.has_value());
  EXPECT_EQ(very.error(), "local schema references expand deeper than 512 levels");
}

TEST(ExpandLocalRefs, VisitLimitBoundsTheExpansion) {
  // L0 is a list of k nulls; each Li is a list of two references to L(i-1).
  auto doubling = [](int levels, int leaves) {
    core::JsonObject defs;
    // The leaves lie in an enum list inside an object; these two containers are the 2 in V(0).
    defs.insert({"L0", core::JsonValue(core::JsonObject{{"enum", core::JsonValue(core::JsonList(leaves, core::JsonValue()))}})});
    for (int i = 1; i <= levels; ++i) {
      core::JsonObject ref{{"$ref", core::JsonValue("#/$defs/L" + std::to_string(i - 1))}};
      defs.insert({std::string("L").append(std::to_string(i)),
                   core::JsonValue(core::JsonObject{{"anyOf", core::JsonValue(core::JsonList{core::JsonValue(ref), core::JsonValue(ref)})}})});
    }
    return core::JsonValue(core::JsonObject{{"$defs", core::JsonValue(std::move(defs))},
                                            {"$ref", core::JsonValue("#/$defs/L" + std::to_string(levels))},
                                            {"title", core::JsonValue("t")}});
  };
  // Visits: the root counts 1 and its title 1; each L_i (i >= 1) counts its object, its list, and for
  // each of its two references the referring object and an expansion of L_(i-1); L0 counts its
  // object, the enum list and the leaves. V(0) = 2 + leaves, V(i) = 4 + 2 V(i-1).
  auto visits = [](int levels, int leaves) {
    std::uint64_t v = 2 + static_cast<std::uint64_t>(leaves);
    for (int i = 1; i <= levels; ++i) v = 4 + 2 * v;
    return 2 + v;
  };
  // With one level the count is 2 + 4 + 2(2 + leaves), which is 10 + 2 leaves.
  int levels = 1;
  // Choose leaves so the count lands exactly on the limit.
  std::uint64_t base = visits(levels, 0);
  // A leaf counts twice because L1 refers to L0 twice. For the limit of 1000000 this gives
  // (1000000 - 10) / 2 = 499995 leaves.
  std::uint64_t per_leaf = visits(levels, 1) - base;
  // A remainder would mean that this shape cannot land on the limit, so the test stops with a hint
  // instead of checking somewhere near it.
  ASSERT_EQ((kSchemaVisitLimit - base) % per_leaf, 0u) << "pick another shape";
  int leaves = static_cast<int>((kSchemaVisitLimit - base) / per_leaf);
  ASSERT_EQ(visits(levels, leaves), kSchemaVisitLimit);
  EXPECT_TRUE(expand_local_refs(doubling(levels, leaves)).has_value());
  // One more leaf means two more visits, 1000002, the smallest step past the limit that this shape
  // allows.
  auto over = expand_local_refs(doubling(levels, leaves + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "local schema references expand to more than 1000000 values");
}

TEST(StrictOutputSchema, RewritesAndCloses) {
  // An object is closed when properties is itself an object, even without a type: required then
  // lists all its keys, replacing an old list in place, and additionalProperties becomes false. A
  // schema with additionalProperties but no properties keeps it, rewritten. Minimum goes while
  // exclusiveMinimum stays. Schemas under anyOf, not and $defs are rewritten too, but a list at
  // the top comes back untouched.
  struct Case {
    std::string schema, want;
  } cases[] = {
      {R"({"type":"object","properties":{"b":{"type":"string","pattern":"x"},"a":{}},"required":["a"],"title":"t"})",
       R"({"type":"object","properties":{"b":{"type":"string"},"a":{}},"required":["b","a"],"title":"t","additionalProperties":false})"},
      {R"({"type":"array","minItems":1,"items":{"properties":{"x":{"format":"date"}}}})",
       R"({"type":"array","items":{"properties":{"x":{}},"required":["x"],"additionalProperties":false}})"},
      {R"({"type":"object","additionalProperties":{"type":"integer","minimum":0,"exclusiveMinimum":1}})",
       R"({"type":"object","additionalProperties":{"type":"integer","exclusiveMinimum":1}})"},
      {R"({"properties":{},"additionalProperties":true,"default":{}})", R"({"properties":{},"additionalProperties":false,"required":[]})"},
      {R"({"anyOf":[{"maxLength":3},true],"not":{"uniqueItems":true},"$defs":{"d":{"minimum":1}},"properties":"odd"})",
       R"({"anyOf":[{},true],"not":{},"$defs":{"d":{}},"properties":"odd"})"},
      {"true", "true"},
      {R"([{"minimum":1}])", R"([{"minimum":1}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::compact_json(strict_output_schema(json(c.schema))), c.want) << c.schema;
}

TEST(ChatTools, ConvertsOrRefusesAtTheFirstBadTool) {
  // The description goes out with its outer spaces; one made of nothing but spaces is refused
  // below.
  auto tools = json(R"([{"name":"look_up","description":"  finds  ","parameters":{"properties":{"q":{"pattern":"x"}}}}])");
  auto wire = to_chat_tools(tools.as_list());
  ASSERT_TRUE(wire.has_value()) << wire.error();
  EXPECT_EQ(core::compact_json(core::JsonValue(*wire)),
            R"([{"type":"function","function":{"name":"look_up","description":"  finds  ","parameters":{"properties":{"q":{}},"required":["q"],"additionalProperties":false},"strict":true}}])");
  // A tool without a name is identified by its place, counting from 1, and later refusals use the
  // name. A name in the message is written as JSON, so a"b appears with its quote escaped. In the
  // last row the 7 at place 2 fails the whole list, although the tools around it are good.
  struct Case {
    std::string tools, error;
  } cases[] = {
      {R"([3])", "tool 1 is an object with name, description and parameters"},
      {R"([{"description":"d"}])", "tool 1 has no name"},
      {R"([{"name":"Look"}])", R"(tool name "Look" must be lower_snake_case, at most 64 characters)"},
      {R"([{"name":"look-up"}])", R"(tool name "look-up" must be lower_snake_case, at most 64 characters)"},
      {R"([{"name":"1x"}])", R"(tool name "1x" must be lower_snake_case, at most 64 characters)"},
      {R"([{"name":")" + std::string(65, 'a') + R"("}])",
       R"(tool name ")" + std::string(65, 'a') + R"(" must be lower_snake_case, at most 64 characters)"},
      {R"([{"name":"a\"b"}])", R"(tool name "a\"b" must be lower_snake_case, at most 64 characters)"},
      {R"([{"name":"t","description":"   "}])", "tool t must carry a description"},
      {R"([{"name":"t","description":"d","parameters":"{}"}])", "tool t parameters must be a JSON Schema object"},
      {R"([{"name":"a","description":"d","parameters":{}},7,{"name":"c","description":"d","parameters":{}}])",
       "tool 2 is an object with name, description and parameters"},
  };
  for (const Case& c : cases) {
    auto r = to_chat_tools(json(c.tools).as_list());
    ASSERT_FALSE(r.has_value()) << c.tools;
    EXPECT_EQ(r.error(), c.error);
  }
  // The longest name accepted, one character short of the refused 65 above.
  EXPECT_TRUE(to_chat_tools(json(R"([{"name":")" + std::string(64, 'a') + R"(","description":"d","parameters":{}}])").as_list()));
}

TEST(ChatToolCalls, ReadFromAnAnswer) {
  // Arguments may come as JSON text or directly as an object. Empty text means {}, but a missing
  // member or a number is an error. The odd type x does no harm, and a function that is not an
  // object is reported as a missing id or name.
  struct Case {
    std::string call, want;
  } cases[] = {
      {R"({"id":"c1","type":"x","function":{"name":"f","arguments":""}})", R"([{"id":"c1","name":"f","arguments":{}}])"},
      {R"({"id":"c1","function":{"name":"f","arguments":"{\"q\":1}"}})", R"([{"id":"c1","name":"f","arguments":{"q":1}}])"},
      {R"({"id":"c1","function":{"name":"f","arguments":{"q":2}}})", R"([{"id":"c1","name":"f","arguments":{"q":2}}])"},
      {R"({"id":"c1","function":{"name":"f","arguments":"[1]"}})", "returned non-object tool arguments"},
      {R"({"id":"c1","function":{"name":"f","arguments":"{"}})", "returned invalid JSON tool arguments"},
      {R"({"id":"c1","function":{"name":"f","arguments":3}})", "returned a tool call without arguments"},
      {R"({"id":"c1","function":{"name":"f"}})", "returned a tool call without arguments"},
      {R"({"id":"","function":{"name":"f","arguments":""}})", "returned a tool call without an id or name"},
      {R"({"id":"c1","function":{"name":"","arguments":""}})", "returned a tool call without an id or name"},
      {R"({"id":"c1","function":"f"})", "returned a tool call without an id or name"},
  };
  for (const Case& c : cases) {
    auto r = tool_calls_from_chat(core::JsonList{json(c.call)});
    EXPECT_EQ(r ? core::compact_json(core::JsonValue(*r)) : r.error(), c.want) << c.call;
  }
}

TEST(ChatToolCalls, WrittenToTheTranscript) {
  // Writing is looser than reading: argument text goes out unparsed, even "not json", and an empty
  // name passes, though a numeric one does not. Absent or null arguments become "{}". An object is
  // written compactly in its own member order, b before a.
  struct Case {
    std::string call, want;
  } cases[] = {
      {R"({"id":"c1","name":"f"})", R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}])"},
      {R"({"id":"c1","name":"","arguments":null})", R"([{"id":"c1","type":"function","function":{"name":"","arguments":"{}"}}])"},
      {R"({"id":"c1","name":"f","arguments":"not json"})", R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"not json"}}])"},
      {R"({"id":"c1","name":"f","arguments":{"b":1,"a":[2]}})", R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"b\":1,\"a\":[2]}"}}])"},
      {R"({"id":"c1","name":"f","arguments":[1]})", "a tool call's arguments are JSON text or an object"},
      {R"({"id":"","name":"f"})", "a tool call without an id cannot be sent"},
      {R"({"id":"c1","name":3})", "a tool call's name is text"},
      {R"("c1")", "a tool call is an object with id, name and arguments"},
  };
  for (const Case& c : cases) {
    auto r = tool_calls_to_chat(core::JsonList{json(c.call)});
    EXPECT_EQ(r ? core::compact_json(core::JsonValue(*r)) : r.error(), c.want) << c.call;
  }
}

TEST(MessagePictures, LabelsEachPictureAndStopsAtTheFirstError) {
  std::vector<std::string> labels;
  // A fake lookup that notes each label and copies it into its error, which shows that the labels
  // are made by message_picture_parts.
  PictureResolver resolve = [&](const core::JsonValue& ref, const std::string& label) -> std::expected<ResolvedPicture, std::string> {
    labels.push_back(label);
    if (ref.as_text() == "bad") return std::unexpected(label + " is missing");
    return ResolvedPicture{ref.as_text(), "image/png"};
  };
  ImagePartBuilder build = [](ResolvedPicture p, const std::string& detail) {
    return core::JsonValue(core::JsonObject{{"bytes", core::JsonValue(p.bytes)}, {"detail", core::JsonValue(detail)}});
  };
  // The 3 is the message's index and goes into the labels unchanged, while pictures are counted
  // from 0.
  auto ok = message_picture_parts(json(R"(["a","b"])").as_list(), 3, resolve, "low", build);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(core::compact_json(core::JsonValue(*ok)), R"([{"bytes":"a","detail":"low"},{"bytes":"b","detail":"low"}])");
  EXPECT_EQ(labels, (std::vector<std::string>{"messages[3].images[0]", "messages[3].images[1]"}));
  // The resolver appends to the same list, so it is emptied before the second run is counted.
  labels.clear();
  auto bad = message_picture_parts(json(R"(["a","bad","c"])").as_list(), 0, resolve, "auto", build);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "messages[0].images[1] is missing");
  // Two labels for three pictures: c was not looked up after bad failed.
  EXPECT_EQ(labels.size(), 2u);
}

}  // namespace
}  // namespace zu::providers
