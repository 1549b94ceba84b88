// The registry over a small studio project, with a fake node host that counts what it is asked.

#include <gtest/gtest.h>

#include "core/project/workflow_document.hpp"
#include "core/registry/node_registry.hpp"
#include "core/text/text.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::StudioProject;

using TypePtr = std::shared_ptr<const NodeType>;
using WorkflowPtr = std::shared_ptr<const LoadedWorkflow>;

// The message of a refusal or failure, "type" or "workflow" otherwise.
std::string outcome(const UsesResolution& r) {
  if (std::holds_alternative<TypePtr>(r)) return "type";
  if (std::holds_alternative<WorkflowPtr>(r)) return "workflow";
  if (const auto* refused = std::get_if<UsesRefused>(&r)) return "refused: " + refused->message;
  return "failed: " + std::get<ErrorRecord>(r).message;
}

TypePtr type_of(const UsesResolution& r) {
  EXPECT_TRUE(std::holds_alternative<TypePtr>(r)) << outcome(r);
  return std::holds_alternative<TypePtr>(r) ? std::get<TypePtr>(r) : nullptr;
}

class RegistryTest : public ::testing::Test, protected StudioProject {
 protected:
  NodeRegistry registry_with(LockMap lock) { return NodeRegistry(root, {"helpers"}, std::move(lock), {}); }
  NodeRegistry registry = NodeRegistry(root, {"helpers"}, {}, {{"image.generate", "gpt-image-1@openai"}});
};

TEST_F(RegistryTest, BuiltinTypesAreSharedAndIdentifiedByTheirVersion) {
  TypePtr resize = type_of(registry.resolve_uses("zu/image.resize@1", host));
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->identity, "zu/image.resize@1.1");
  EXPECT_EQ(resize->uses, "zu/image.resize@1");
  EXPECT_EQ(resize->body, BodyKind::Python);
  EXPECT_EQ(resize->origin, (NodeTypeOrigin{BuiltinOrigin{"image.resize", 1}}));
  EXPECT_FALSE(resize->source);
  EXPECT_EQ(type_of(registry.resolve_uses("zu/image.resize@1", host)), resize);

  TypePtr padded = type_of(registry.resolve_uses("zu/image.resize@01", host));
  ASSERT_TRUE(padded);
  EXPECT_NE(padded, resize);
  EXPECT_EQ(padded->uses, "zu/image.resize@01");
  EXPECT_EQ(padded->identity, resize->identity);
  EXPECT_EQ(padded->spec, resize->spec);  // one spec, however the major is written
  EXPECT_EQ(registry.builtin_node_type(*find_builtin_type("image.resize", 1)), resize);
  EXPECT_TRUE(host.describes.empty());
}

TEST_F(RegistryTest, ABuiltinOnlyWorkflowNeverAsksTheHost) {
  auto workflow = load_workflow_file(root / "flows/poster.yaml", "flows/poster.yaml", "flows/poster.yaml");
  ASSERT_TRUE(workflow) << workflow.error().message;
  for (const auto& [name, step] : *workflow->document->steps)
    EXPECT_EQ(outcome(registry.resolve_uses(*step->uses, host)), "type") << name;
  EXPECT_TRUE(host.describes.empty());
  EXPECT_TRUE(host.projects.empty());
  EXPECT_TRUE(host.builds.empty());
}

TEST_F(RegistryTest, TwoTypesOfOneModuleAskTheHostOnce) {
  TypePtr tint = type_of(registry.resolve_uses("./nodes/tint.py#tint", host));
  TypePtr shade = type_of(registry.resolve_uses("./nodes/tint.py#shade", host));
  ASSERT_TRUE(tint && shade);
  ASSERT_EQ(host.describes.size(), 1u);
  ASSERT_EQ(host.describes[0].targets.size(), 1u);
  EXPECT_EQ(host.describes[0].targets[0].path, "nodes/tint.py");
  EXPECT_FALSE(host.describes[0].targets[0].attribute);
  EXPECT_FALSE(host.describes[0].builtins);

  EXPECT_EQ(tint->identity, "nodes/tint.py#tint@2");
  EXPECT_EQ(tint->body, BodyKind::Project);
  EXPECT_EQ(tint->origin, (NodeTypeOrigin{ProjectOrigin{"nodes/tint.py", "tint"}}));
  ASSERT_TRUE(tint->source);
  EXPECT_EQ(tint->source->files.size(), 2u);
  EXPECT_EQ(tint->source->files.at("nodes/helpers.py"), sha256_hex("x = 1\n"));
  EXPECT_EQ(tint->source->resources.at("assets/lut.txt"), sha256_hex("lut v1\n"));
  EXPECT_EQ(compact_json(node_source_json(*tint->source)).substr(0, 27), R"({"files":{"nodes/helpers.py)");

  ASSERT_TRUE(shade->identity.starts_with("nodes/tint.py#shade@source:"));
  EXPECT_TRUE(is_digest(shade->identity.substr(27))) << shade->identity;
  EXPECT_EQ(shade->identity.substr(27), node_source_digest(*shade->source));
  EXPECT_EQ(type_of(registry.resolve_uses("./nodes/tint.py#tint", host)), tint);
  EXPECT_EQ(host.describes.size(), 1u);
}

TEST_F(RegistryTest, RefusalsOfTheText) {
  tree.write("outside.py", "x\n");
  struct Case {
    std::string_view uses;
    std::string_view expected;
  };
  const Case cases[] = {
      {"zu/image.resize@2", "refused: no built-in node type zu/image.resize@2; see zezuv-ud nodes"},
      {"zu/image.resize@99999999999", "refused: no built-in node type zu/image.resize@99999999999; see zezuv-ud nodes"},
      {"./nodes/none.py#tint", "refused: ./nodes/none.py#tint: no file none.py"},
      {"../outside.py#f", "refused: outside.py is outside the project"},
      {"./nodes/tint.js#tint", "refused: ./nodes/tint.js#tint: no node host for .js modules yet"},
      {"./nodes/Makefile#f", "refused: ./nodes/Makefile#f: no node host for modules without a suffix yet"},
      {"./nodes/tint.py#nope", "refused: ./nodes/tint.py#nope: nope is not declared with @node"},
      {"./flows/none.yaml", "refused: ./flows/none.yaml: no workflow file ./flows/none.yaml"},
      {"acme/tint@1", "refused: acme/tint@1: published node packages are not available yet"},
      {"tint", "refused: uses: 'tint' is zu/<type>@<major>, ./<path>#<name> or ./<path>.yaml"},
      {"zu/tint", "refused: uses: 'zu/tint' is zu/<type>@<major>, ./<path>#<name> or ./<path>.yaml"},
      {"./flows/poster.yaml#f", "refused: ./flows/poster.yaml#f: no node host for .yaml modules yet"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(registry.resolve_uses(c.uses, host)), c.expected) << c.uses;
  EXPECT_EQ(host.describes.size(), 1u);  // only the module with an undeclared attribute was described
}

TEST_F(RegistryTest, AFailedModuleRefusesEveryAttributeWithTheHostsWordsAndIsAskedOnce) {
  host.modules["nodes/tint.py"] = FailedModule{"nodes/tint.py", std::nullopt, "nodes/tint.py: SyntaxError at line 3"};
  EXPECT_EQ(outcome(registry.resolve_uses("./nodes/tint.py#tint", host)), "refused: nodes/tint.py: SyntaxError at line 3");
  EXPECT_EQ(outcome(registry.resolve_uses("./nodes/tint.py#shade", host)), "refused: nodes/tint.py: SyntaxError at line 3");
  EXPECT_EQ(host.describes.size(), 1u);
}

TEST_F(RegistryTest, HostFailuresAreFailedResolutionsAndAreAskedAgain) {
  host.modules.erase("nodes/img/resize.py");  // answered without the module
  auto r = registry.resolve_uses("./nodes/img/resize.py#resize", host);
  EXPECT_EQ(outcome(r), "failed: the node host answered describe without nodes/img/resize.py");
  EXPECT_EQ(std::get<ErrorRecord>(r).error_class, ErrorClass::Host);
  registry.resolve_uses("./nodes/img/resize.py#resize", host);
  EXPECT_EQ(host.describes.size(), 2u);

  host.describe_failure = HostFailure{"the node host is not running", std::nullopt};
  r = registry.resolve_uses("./nodes/tint.py#tint", host);
  EXPECT_EQ(outcome(r), "failed: the node host is not running");
  EXPECT_EQ(std::get<ErrorRecord>(r).error_class, ErrorClass::Host);
  host.describe_failure.reset();
  EXPECT_EQ(outcome(registry.resolve_uses("./nodes/tint.py#tint", host)), "type");
}

TEST_F(RegistryTest, ALockMismatchResolvesWithItsProblem) {
  const std::string digest = node_source_digest(*type_of(registry.resolve_uses("./nodes/tint.py#tint", host))->source);
  {
    NodeRegistry same = registry_with({{"nodes/tint.py#tint@2", digest}});
    EXPECT_FALSE(type_of(same.resolve_uses("./nodes/tint.py#tint", host))->lock_problem);
  }
  NodeRegistry other = registry_with({{"nodes/tint.py#tint@2", std::string(64, '0')}, {"nodes/tint.py#tint@1", digest}});
  TypePtr tint = type_of(other.resolve_uses("./nodes/tint.py#tint", host));
  ASSERT_TRUE(tint && tint->lock_problem);
  EXPECT_EQ(*tint->lock_problem,
            "./nodes/tint.py#tint: its source changed but version 2 did not; bump the version, or confirm no change "
            "in behaviour with zezuv-ud lock --same nodes/tint.py#tint");
  // An unversioned type of the same module is never checked against the lock.
  EXPECT_FALSE(type_of(other.resolve_uses("./nodes/tint.py#shade", host))->lock_problem);
}

TEST_F(RegistryTest, SourceDigestsFollowEveryByteOfTheClosureAndResources) {
  const TypePtr shade = type_of(registry.resolve_uses("./nodes/tint.py#shade", host));
  const TypePtr tint = type_of(registry.resolve_uses("./nodes/tint.py#tint", host));
  tree.write("studio/nodes/helpers.py", "x = 2\n");
  tree.write("studio/assets/lut.txt", "lut v2\n");
  NodeRegistry later = registry_with({});
  EXPECT_NE(type_of(later.resolve_uses("./nodes/tint.py#shade", host))->identity, shade->identity);
  const TypePtr tint2 = type_of(later.resolve_uses("./nodes/tint.py#tint", host));
  EXPECT_EQ(tint2->identity, tint->identity);  // versioned: the version names it
  EXPECT_NE(node_source_digest(*tint2->source), node_source_digest(*tint->source));
}

TEST_F(RegistryTest, SourceDigestRefusals) {
  const std::string file = (root / "nodes/tint.py").string();
  for (std::string_view label : {"/abs/x.py", "a/../x.py", "a\\x.py", "", "a//x.py", "./x.py"}) {
    auto r = registry.source_digests({ClosureEntry{std::string(label), file}}, {});
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error(), "the node host named a source file " + quote(label) + ", which is not a relative path");
  }
  auto unread = registry.source_digests({ClosureEntry{"nodes/gone.py", (root / "nodes/gone.py").string()}}, {});
  EXPECT_EQ(unread.error(), "cannot read nodes/gone.py: no such file");
  for (std::string_view resource : {"assets/none.txt", "/etc/hosts", "../outside.txt", "assets"}) {
    auto r = registry.source_digests({}, {std::string(resource)});
    ASSERT_FALSE(r) << resource;
    EXPECT_EQ(r.error(), "declared resource " + std::string(resource) + " is not a project file");
  }
  // The refusal reaches the step with its uses text in front.
  std::get<DescribedModule>(host.modules["nodes/tint.py"]).types[0].spec.resources = {"assets/none.txt"};
  EXPECT_EQ(outcome(registry.resolve_uses("./nodes/tint.py#tint", host)),
            "refused: ./nodes/tint.py#tint: declared resource assets/none.txt is not a project file");
}

TEST_F(RegistryTest, ADeclarationThatDoesNotCheckIsRefusedUnderItsText) {
  auto& module = std::get<DescribedModule>(host.modules["nodes/tint.py"]);
  module.types[0].spec.inputs.insert_or_assign("mask", "picture");
  auto r = registry.resolve_uses("./nodes/tint.py#tint", host);
  ASSERT_TRUE(std::holds_alternative<UsesRefused>(r));
  EXPECT_TRUE(std::get<UsesRefused>(r).message.starts_with("./nodes/tint.py#tint: ")) << outcome(r);
}

TEST_F(RegistryTest, WorkflowsLoadOncePerNormalisedPath) {
  auto first = registry.resolve_uses("./flows/sub/flow.yaml", host);
  auto second = registry.resolve_uses("./flows/sub/../sub/flow.yaml", host);
  ASSERT_EQ(outcome(first), "workflow");
  EXPECT_EQ(std::get<WorkflowPtr>(first), std::get<WorkflowPtr>(second));
  EXPECT_EQ(std::get<WorkflowPtr>(first)->label, "flows/sub/flow.yaml");

  tree.write("studio/flows/broken.yaml", "zu: workflow/v1\nid: broken\n");
  auto broken = registry.resolve_uses("./flows/broken.yaml", host);
  ASSERT_TRUE(std::holds_alternative<ErrorRecord>(broken)) << outcome(broken);
  EXPECT_TRUE(std::get<ErrorRecord>(broken).message.starts_with("flows/broken.yaml: ")) << outcome(broken);

  tree.write("elsewhere.yaml", "zu: workflow/v1\nid: e\ntitle: E\nsteps: {a: {uses: zu/select@1}}\n");
  EXPECT_EQ(outcome(registry.resolve_uses("../elsewhere.yaml", host)),
            "refused: ../elsewhere.yaml: ../elsewhere.yaml is outside the project");
}

TEST_F(RegistryTest, DefaultRoutesByExactCapability) {
  EXPECT_EQ(registry.route_for_capability("image.generate"), "gpt-image-1@openai");
  EXPECT_FALSE(registry.route_for_capability("image.Generate"));
  EXPECT_FALSE(registry.route_for_capability("image.edit"));
}

}  // namespace
}  // namespace zu::core
