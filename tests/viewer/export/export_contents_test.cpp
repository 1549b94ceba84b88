/*
 * Checks what an exported view may contain and whether its parts refer to each other correctly.
 * The first tests cover the pieces: file names, single values and parameter schemas, with the
 * switch for plain values off and on. The view model test then sends a whole document through with
 * both switches closed and both open. The last test takes a manifest that passes and breaks it one
 * edit at a time, expecting a refusal for each.
 */
#include "viewer/export/export_contents.hpp"

#include <gtest/gtest.h>

namespace zu::viewer {
namespace {

using core::JsonValue;

// A literal that doesn't parse is recorded as a failure and replaced by null, so the rest of the
// test can still run.
JsonValue contents_json(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

const std::string kDigest(64, 'd');

// Both slash and backslash separate segments. "dir/" ends in an empty segment and so falls back,
// as do the dot names. Control characters fall back too, including U+0085, which is the two bytes
// c2 85 in UTF-8, while an ordinary accented letter passes unchanged.
TEST(ExportFileName, LastUsableSegmentOrFallback) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"dir/sub/pic.png", "pic.png"}, {"c:\\x\\y.png", "y.png"}, {"plain", "plain"}, {"dir/", "fb"},
      {"..", "fb"},                   {".", "fb"},               {"a/bad\x01.png", "fb"},
      {"a/bad\xc2\x85.png", "fb"},    {"caf\xc3\xa9.png", "caf\xc3\xa9.png"},      {"", "fb"},
  };
  for (const Case& c : cases) EXPECT_EQ(export_file_name(c.name, "fb"), c.expected) << c.name;
}

// With the switch off, a file keeps its description but loses its path, and its name is cut to the
// last segment: "in/dir/x.png" becomes "x.png". In the collection only ["a",1] is a pair, so it
// stays with its value withheld, while ["b"] and 5 are dropped. A "file" nested under another
// member doesn't count as a file, so that value is withheld whole.
TEST(ExportValue, FilesStayAndPlainValuesFollowTheSwitch) {
  JsonValue file =
      contents_json(R"({"file":{"digest":")" + kDigest +
                    R"(","kind":"image/png","name":"in/dir/x.png","size":3,"key":"k","path":"/secret"}})");
  JsonValue expected_file = contents_json(R"({"file":{"digest":")" + kDigest +
                                          R"(","kind":"image/png","name":"x.png","size":3,"key":"k"}})");
  struct Case {
    JsonValue value;
    bool values;
    JsonValue expected;
  } cases[] = {
      {contents_json(R"({"value":"a prompt"})"), false, contents_json(R"({"withheld":true})")},
      {contents_json(R"({"value":"a prompt"})"), true, contents_json(R"({"value":"a prompt"})")},
      {file, false, expected_file},
      {contents_json(R"({"collection":[["a",1],["b"],5]})"), false,
       contents_json(R"({"collection":[["a",{"withheld":true}]]})")},
      {contents_json(R"({"list":[{"none":true}]})"), true, contents_json(R"({"list":[{"none":true}]})")},
      {contents_json(R"({"plain":{"file":{}}})"), false, contents_json(R"({"withheld":true})")},
  };
  for (const Case& c : cases) EXPECT_EQ(export_value(c.value, c.values), c.expected) << core::compact_json(c.value);
  // With no name to shorten, the digest takes its place, so an exported file has a name either
  // way.
  JsonValue nameless = contents_json(R"({"file":{"digest":")" + kDigest + R"(","kind":"k","size":1}})");
  EXPECT_EQ(*export_value(nameless, false).find("file")->find("name"), JsonValue(kDigest));
}

// The switch off removes the parts that can carry an author's text or data: enum, const, title and
// description. A format survives only if it is accepted, as "email" is and "regex" isn't.
TEST(ExportSchemaSubset, KeepsOnlyStructureWhenValuesAreOff) {
  EXPECT_EQ(export_schema_subset(
                contents_json(R"({"type":"string","enum":["a"],"format":"regex","description":"d"})"), false),
            contents_json(R"({"type":"string"})"));
  EXPECT_EQ(export_schema_subset(contents_json(R"({"type":"string","format":"email"})"), false),
            contents_json(R"({"type":"string","format":"email"})"));
  // Malformed or reduced parts must still leave a usable schema: a property given as false becomes
  // {}, an anyOf entry holding only const becomes {}, and a oneOf that isn't a list vanishes.
  // additionalProperties keeps its false.
  EXPECT_EQ(
      export_schema_subset(contents_json(R"({"properties":{"a":false},"additionalProperties":false,
                                          "items":{"title":"t","minimum":1},"anyOf":[{"const":1}],"oneOf":3})"),
                           false),
      contents_json(
          R"({"properties":{"a":{}},"items":{"minimum":1},"additionalProperties":false,"anyOf":[{}]})"));
  JsonValue full = contents_json(R"({"type":"string","description":"d"})");
  EXPECT_EQ(export_schema_subset(full, true), full);
}

// One document goes through with both switches off, then both on. Some members are left out
// whatever the switches say: the workflow's file is absent even from the open result.
TEST(ExportViewModel, DisclosureSwitches) {
  JsonValue doc = contents_json(
      R"({"kind":"zu-viewer-run-v1","workflow":{"id":"w","title":"T","description":"D","file":"f"},
      "run_name":"r","state":"failed","stand_in":false,"charged_usd":null,"elapsed_ms":5,"recorded_at":"x",
      "estimate":{"low_usd":0,"high_usd":1,"ceiling_usd":2,"extra":3},"inputs":{"p":{"value":"secret"}},
      "outputs":{},"nodes":[{"id":"a","path":"a","title":"a","uses":null,"state":"failed","reads":[],
      "with":{"q":{"value":1}},"outputs":{},"cache":null,"error":"boom","duration_ms":null,"interrupted":false,
      "waited_ms":3,"ports":{"inputs":{},"outputs":{"o":"image"},"params":{"n":{"type":"integer","default":2}}}}],
      "artifacts":[],"warnings":["W."],"scopes":null})");
  JsonValue closed = export_view_model(doc, {false, false});
  EXPECT_EQ(*closed.find("workflow"), contents_json(R"({"id":"w","title":"T"})"));
  // The unlisted "extra" member is gone, so the estimate is copied by known names, not whole.
  EXPECT_EQ(*closed.find("estimate"), contents_json(R"({"low_usd":0,"high_usd":1,"ceiling_usd":2})"));
  EXPECT_EQ(*closed.find("inputs"), contents_json(R"({"p":{"withheld":true}})"));
  EXPECT_EQ(*closed.find("warnings"), contents_json("[]"));
  // A null scopes becomes an empty list, while pending, which the input never had, stays absent.
  EXPECT_EQ(*closed.find("scopes"), contents_json("[]"));
  EXPECT_FALSE(closed.find("pending"));
  EXPECT_FALSE(closed.find("elapsed_ms"));
  const JsonValue& node = closed.find("nodes")->as_list()[0];
  // The error member stays but turns to null, so a closed export still has the node's shape
  // without the message "boom".
  EXPECT_EQ(*node.find("error"), JsonValue());
  EXPECT_FALSE(node.find("waited_ms"));
  // Parameter schemas inside ports are reduced as well: the default of 2 is dropped and the
  // integer type stays.
  EXPECT_EQ(*node.find("ports"),
            contents_json(R"({"inputs":{},"outputs":{"o":"image"},"params":{"n":{"type":"integer"}}})"));
  JsonValue open = export_view_model(doc, {true, true});
  EXPECT_EQ(*open.find("workflow"), contents_json(R"({"id":"w","title":"T","description":"D"})"));
  EXPECT_EQ(*open.find("warnings"), contents_json(R"(["W."])"));
  EXPECT_EQ(*open.find("nodes")->as_list()[0].find("error"), JsonValue("boom"));
  // The order of members is part of the expected result, and it isn't the input's: workflow comes
  // second in the document but seventh here.
  std::vector<std::string> order;
  for (const auto& [k, v] : open.as_object()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"kind", "run_name", "state", "stand_in", "charged_usd", "artifacts",
                                             "workflow", "estimate", "inputs", "outputs", "warnings", "nodes",
                                             "scopes"}));
}

// A manifest that passes, and single edits that each break one rule.
JsonValue good_manifest() {
  // Every name used must resolve: b reads, judges and binds to a, the binding joins a's port o to
  // b's port i, the file's digest is listed under artifacts, and the scope's node and pending step
  // exist. The skipped node "never" has a cell but no place in the order, which the check accepts.
  // A new rule may need this manifest extended, or every case below would be refused for the wrong
  // reason.
  return contents_json(R"({"view":{
      "inputs":{"img":{"file":{"digest":")" +
                       kDigest + R"(","kind":"image/png","name":"x.png","size":3}}},
      "outputs":{},
      "nodes":[
        {"id":"a","path":"a","step":"a","state":"succeeded","reads":[],"with":{},"outputs":{},
         "ports":{"inputs":{"i":"image"},"outputs":{"o":"image"},"params":{}}},
        {"id":"b","path":"b","step":"b","state":"succeeded","reads":["a"],"judges":"a","with":{},"outputs":{},
         "ports":{"inputs":{"i":"image"},"outputs":{},"params":{}},
         "bindings":[{"source":"a","source_port":"o","target_port":"i","source_kind":"output"}]},
        {"id":"never","path":"never","state":"skipped","cache":null,"duration_ms":null,"with":{},"outputs":{}}],
      "scopes":[{"id":"scope:g#1","parent":null,"step":"g","nodes":["a"],"pending":["r"],
                 "ports":{"inputs":{},"outputs":["o"]},"input_bindings":[],
                 "output_bindings":[{"source":"a","source_port":"o","target_port":"o","source_kind":"output"}]}],
      "pending":[{"path":"r","waiting_on":["a"]}]},
    "artifacts":[{"digest":")" +
                       kDigest + R"("}],
    "layout":{"cells":{"a":{},"b":{},"never":{},"g":{},"r":{}},"order":["scope:g#1","a","b"]}})");
}

// The untouched manifest must pass first; without that, the refusals below would prove nothing.
TEST(ExportReferences, EachRuleCatchesItsFault) {
  EXPECT_TRUE(check_export_references(good_manifest()));
  // These helpers return references into the manifest they are given, so an edit through them
  // changes it in place. They rely on the layout of good_manifest, such as the scope being the
  // first entry.
  auto view = [](JsonValue& m) -> JsonValue& { return m.as_object()["view"]; };
  auto nodes = [&](JsonValue& m) -> core::JsonList& { return view(m).as_object()["nodes"].as_list(); };
  auto scope = [&](JsonValue& m) -> JsonValue& { return view(m).as_object()["scopes"].as_list()[0]; };
  struct Case {
    const char* what;
    std::function<void(JsonValue&)> edit;
  } cases[] = {
      {"repeated node id", [&](JsonValue& m) { nodes(m).push_back(nodes(m)[0]); }},
      {"pending waits on an unknown node",
       [&](JsonValue& m) {
         // The path r stays as it was, so only the unknown "zz" it waits on can cause the refusal.
         view(m).as_object()["pending"] = contents_json(R"([{"path":"r","waiting_on":["zz"]}])");
       }},
      {"scope is its own parent", [&](JsonValue& m) { scope(m).as_object()["parent"] = "scope:g#1"; }},
      {"scope claims an unknown node",
       [&](JsonValue& m) { scope(m).as_object()["nodes"] = contents_json(R"(["zz"])"); }},
      {"node listed twice",
       [&](JsonValue& m) { scope(m).as_object()["nodes"] = contents_json(R"(["a","a"])"); }},
      {"output binding to an undeclared port",
       [&](JsonValue& m) {
         // The source a exists but declares o as its one output, so the port name alone is at
         // fault.
         nodes(m)[1].as_object()["bindings"] = contents_json(
             R"([{"source":"a","source_port":"nope","target_port":"i","source_kind":"output"}])");
       }},
      {"binding into an undeclared input",
       [&](JsonValue& m) {
         // The mirror of the case above: the source side is right, but b declares only the input
         // i.
         nodes(m)[1].as_object()["bindings"] =
             contents_json(R"([{"source":"a","source_port":"o","target_port":"zz","source_kind":"output"}])");
       }},
      {"judges an unknown node", [&](JsonValue& m) { nodes(m)[1].as_object()["judges"] = "zz"; }},
      {"file of an unknown artifact",
       [&](JsonValue& m) { m.as_object()["artifacts"] = contents_json(R"([{"digest":"other"}])"); }},
      {"file with a float size",
       [&](JsonValue& m) {
         // float_unchecked stores a real floating-point number where the manifest had the integer
         // 3.
         view(m).as_object()["inputs"].as_object()["img"].as_object()["file"].as_object()["size"] =
             JsonValue::float_unchecked(1.5);
       }},
      {"node without a cell",
       [&](JsonValue& m) { m.as_object()["layout"].as_object()["cells"].as_object().erase("b"); }},
      {"failed node missing from the order",
       [&](JsonValue& m) {
         // Drops b, whose state is succeeded. Compare the node "never", which is skipped and may
         // be missing from the order.
         m.as_object()["layout"].as_object()["order"] = contents_json(R"(["scope:g#1","a"])");
       }},
      {"unknown id in the order",
       [&](JsonValue& m) {
         // The opposite fault: everything required is listed, plus an id that no node or scope
         // has.
         m.as_object()["layout"].as_object()["order"] = contents_json(R"(["scope:g#1","a","b","zz"])");
       }},
  };
  for (const Case& c : cases) {
    // A fresh manifest for each case keeps one edit from hiding or causing another's refusal.
    JsonValue m = good_manifest();
    c.edit(m);
    EXPECT_FALSE(check_export_references(m)) << c.what;
  }
}

}  // namespace
}  // namespace zu::viewer
