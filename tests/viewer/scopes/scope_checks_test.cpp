/*
 * Checks the validation of scope metadata, the warnings shown when a run's metadata is unusable,
 * and the shape tests for expansion lists. Cases are written as JSON text, mostly by changing one
 * member of a valid workflow scope, then parsed and handed to the validators. A plain check
 * answers with the message of the failure or nothing; the run check instead adds to a list of
 * warnings and changes the nodes it was given.
 */
#include "viewer/scopes/scope_checks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "viewer/scopes/scope_schemas.hpp"

namespace zu::viewer {
namespace {

using core::JsonValue;

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. Text that does not parse is reported and then treated as null.
JsonValue scope_json(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// A workflow scope with input "prompt" and output "image", holding node a.
constexpr std::string_view kWorkflowScope =
    R"({"id":"scope:sub#1","parent":null,"kind":"workflow","path":"sub","step":"sub","take":[1],"title":"Sub",
        "source":"flows/sub.yaml","ports":{"inputs":{"prompt":{}},"outputs":["image"]},
        "input_bindings":[],"output_bindings":[],"nodes":["a"],"pending":[]})";

// Gives the base text with one member set. The value is JSON text itself, so a string must bring
// its own quotes, as in R"("group")". Because the result is text again, calls can be nested to
// change several members.
std::string with(std::string_view base, std::string_view member, std::string_view value) {
  JsonValue v = scope_json(base);
  v.as_object()[std::string(member)] = scope_json(value);
  return core::compact_json(v);
}

TEST(ScopeMetadata, FirstFailureInFixedOrder) {
  // The ids the metadata may refer to: a and b as nodes, rep as a repeat still pending. Names such
  // as zz and nope are left out so that cases can use them as unknown.
  const TextSet nodes{"a", "b"};
  const TextSet pending{"rep"};
  // An inline group has no source and declares no ports. It gets an id of its own so that it can
  // sit in one list with the workflow scope without counting as a repeat, but it still holds node
  // a until a case changes that.
  const std::string group = with(with(with(with(kWorkflowScope, "kind", R"("group")"), "source", "null"), "ports",
                                      R"({"inputs":{},"outputs":[]})"),
                                 "id", R"("scope:g#1")");
  struct Case {
    std::string scopes;
    // Bindings by the id of the node they belong to. A scope_input source must name one of the
    // scope's inputs, so prompt passes while image, an output, is undeclared. A fact source is not
    // held to declared ports, which is why `Any Thing` passes.
    std::string bindings;
    // None means the metadata is accepted.
    std::optional<std::string_view> message;
  } cases[] = {
      {"[" + std::string(kWorkflowScope) + "]", "{}", std::nullopt},
      {"[" + group + "]", "{}", std::nullopt},
      {"[" + std::string(kWorkflowScope) + "," + std::string(kWorkflowScope) + "]", "{}",
       "Scope metadata repeats a scope id."},
      {"[" + with(kWorkflowScope, "id", R"("sub")") + "]", "{}", "Scope metadata has an unsupported shape."},
      {"[" + with(kWorkflowScope, "parent", R"("scope:sub#1")") + "]", "{}",
       "Scope metadata contains a parent cycle."},
      {"[" + with(kWorkflowScope, "parent", R"("scope:x#1")") + "]", "{}", "Scope metadata has an unknown parent."},
      {"[" + with(kWorkflowScope, "source", R"("C:\\flows")") + "]", "{}",
       "Scope metadata has a non-portable source."},
      {"[" + with(kWorkflowScope, "source", R"("/abs/sub.yaml")") + "]", "{}",
       "Scope metadata has a non-portable source."},
      {"[" + with(kWorkflowScope, "source", R"("x")") + "]", "{}", std::nullopt},
      {"[" + with(kWorkflowScope, "nodes", R"(["zz"])") + "]", "{}",
       "Scope metadata has an unknown or repeated node member."},
      {"[" + std::string(kWorkflowScope) + "," + with(group, "nodes", R"(["a"])") + "]", "{}",
       "Scope metadata has an unknown or repeated node member."},
      {"[" + with(kWorkflowScope, "nodes", R"(["a","a"])") + "]", "{}", "Scope metadata has an unsupported shape."},
      {"[" + with(kWorkflowScope, "pending", R"(["nope"])") + "]", "{}",
       "Scope metadata has an unknown pending repeat."},
      {"[" + with(kWorkflowScope, "input_bindings",
                  R"([{"source":"b","source_port":"out","source_kind":"output","target_port":"other"}])") + "]",
       "{}", "Scope metadata binds an undeclared boundary port."},
      {"[" + with(kWorkflowScope, "input_bindings",
                  R"([{"source":"zz","source_port":"out","source_kind":"output","target_port":"prompt"}])") + "]",
       "{}", "Interface metadata names an unknown node."},
      {"[" + with(kWorkflowScope, "output_bindings",
                  R"([{"source":"a","source_port":"image","source_kind":"output","target_port":"image"}])") + "]",
       "{}", std::nullopt},
      {"[" + with(group, "ports", R"({"inputs":{"p":{}},"outputs":[]})") + "]", "{}",
       "Inline group metadata declares a workflow interface."},
      {"[" + with(kWorkflowScope, "source", "null") + "]", "{}", "Imported workflow metadata has no source."},
      {"[" + std::string(kWorkflowScope) + "]",
       R"({"zz":[]})", "Interface metadata belongs to an unknown node."},
      {"[" + std::string(kWorkflowScope) + "]",
       R"({"b":[{"source":"scope:sub#1","source_port":"prompt","source_kind":"scope_input","target_port":"x"}]})",
       std::nullopt},
      {"[" + std::string(kWorkflowScope) + "]",
       R"({"b":[{"source":"scope:sub#1","source_port":"image","source_kind":"scope_input","target_port":"x"}]})",
       "Interface metadata names an undeclared source port."},
      {"[" + std::string(kWorkflowScope) + "]",
       R"({"b":[{"source":"scope:no#1","source_port":"image","source_kind":"scope_output","target_port":"x"}]})",
       "Interface metadata names an unknown scope."},
      {"[" + std::string(kWorkflowScope) + "]",
       R"({"b":[{"source":"a","source_port":"Any Thing","source_kind":"fact","target_port":"x"}]})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto message = validate_scope_metadata(scope_json(c.scopes), scope_json(c.bindings), nodes, &pending);
    EXPECT_EQ(message, c.message) << c.scopes << " / " << c.bindings;
  }
}

TEST(ScopeMetadata, PlanWithoutScopesPassesAndEmptyScopesStillChecksBindings) {
  // With no scopes member there is nothing to validate, and the plan passes.
  EXPECT_EQ(validate_interface_bindings(scope_json(R"({"instances":[{"id":"a"}],"pending":[]})")), std::nullopt);
  // An empty scopes list is still scope metadata, so bindings are checked: ghost is not among the
  // instances, which hold only a.
  JsonValue plan = scope_json(
      R"({"scopes":[],"pending":[],"instances":[{"id":"a","interface_bindings":[
          {"source":"ghost","source_port":"p","source_kind":"output","target_port":"q"}]}]})");
  EXPECT_EQ(validate_interface_bindings(plan), "Interface metadata names an unknown node.");
}

TEST(ScopeMetadata, RunCheckFailureWarnsAndDropsBindings) {
  std::vector<ViewNode> nodes(1);
  nodes[0].id = "a";
  // Given a value beforehand so that its removal on failure can be seen below.
  nodes[0].interface_bindings = scope_json("[]");
  std::vector<std::string> warnings;
  // The parent scope:x#1 does not exist, so the check fails, adds its message with the closing
  // sentence about the run, and clears the nodes' bindings.
  auto shown = validate_run_scopes(scope_json("[" + with(kWorkflowScope, "parent", R"("scope:x#1")") + "]"),
                                   std::nullopt, scope_json("{}"), nodes, warnings);
  EXPECT_FALSE(shown);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Scope metadata has an unknown parent. The run is shown without scope metadata.");
  EXPECT_FALSE(nodes[0].interface_bindings);

  // Recorded bindings that name a node the run lacks make that name known; null bindings are a bad shape.
  nodes[0].interface_bindings = scope_json("[]");
  // Warnings are added to the caller's list, so it is emptied to tell this call's outcome from the
  // last one.
  warnings.clear();
  EXPECT_TRUE(validate_run_scopes(scope_json("[]"), scope_json(R"({"elsewhere":[]})"), scope_json("{}"), nodes, warnings));
  EXPECT_TRUE(warnings.empty());
  // A default JsonValue is a null that was recorded, which is not the same as the nullopt passed
  // earlier for no recorded bindings.
  EXPECT_FALSE(validate_run_scopes(scope_json("[]"), JsonValue(), scope_json("{}"), nodes, warnings));
  EXPECT_EQ(warnings.back(), "Scope metadata has an unsupported shape. The run is shown without scope metadata.");
}

TEST(ScopeMetadata, RetainKeepsOrderOfKnownTexts) {
  std::vector<ViewNode> nodes(2);
  nodes[0].id = "b";
  nodes[1].id = "a";
  // Covers an id no node has, an item that is not text, and a nodes member that is not a list. The
  // first two are dropped, the last is left as it stands.
  JsonValue scopes = scope_json(R"([{"nodes":["a","gone",3,"b"]},{"nodes":"x"}])");
  retain_scope_nodes(scopes, nodes);
  // The order a, b is the scope's own, although the nodes come as b, a.
  EXPECT_EQ(scopes, scope_json(R"([{"nodes":["a","b"]},{"nodes":"x"}])"));
}

TEST(ExpansionLists, ShapeDecidesWhetherTheListsAreUsed) {
  std::vector<std::string> warnings;
  auto ok = read_expansion_lists(
      scope_json(R"({"instances":[{"id":"a#1","step":"a","take":[1],"key":null}],
               "pending":[{"path":"r","step":"r","max":2,"phase":2,"high_usd":0.5,"waiting_on":[]}]})"),
      warnings);
  EXPECT_TRUE(warnings.empty());
  ASSERT_TRUE(ok.instances);
  EXPECT_EQ(ok.instances->size(), 1u);
  EXPECT_TRUE(ok.pending);
  // Missing lists are not a fault: neither is set and no warning is added.
  auto none = read_expansion_lists(scope_json("{}"), warnings);
  EXPECT_FALSE(none.instances);
  EXPECT_FALSE(none.pending);
  EXPECT_TRUE(warnings.empty());
  // Differs from the accepted instance only in its empty take, which is enough to reject the list
  // and add a warning.
  auto bad = read_expansion_lists(scope_json(R"({"instances":[{"id":"a#1","step":"a","take":[],"key":null}]})"), warnings);
  EXPECT_FALSE(bad.instances);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], kExpansionShapeWarning);
}

TEST(ScopeSchemas, FirstUseFromManyThreadsBuildsOneValidator) {
  std::vector<std::thread> threads;
  std::atomic<int> valid{0};
  // Each thread counts one list that must fit and one that must not, the latter differing only in
  // a max of 0. Eight threads with two right answers each make the 16 expected below, and the
  // counter is atomic because they all raise it.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (pending_list_fits(scope_json(R"([{"path":"r","max":1,"phase":1,"high_usd":0}])"))) ++valid;
      if (!pending_list_fits(scope_json(R"([{"path":"r","max":0,"phase":1,"high_usd":0}])"))) ++valid;
    });
  // All threads must be joined before the count is final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(valid.load(), 16);
}

}  // namespace
}  // namespace zu::viewer
