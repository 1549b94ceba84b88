// Planning over a loaded plan: the project's registry with a node host that records what it is asked,
// the project's route defaults, tables, takes file, files and budget.

#include <gtest/gtest.h>

#include "../fake_host.hpp"
#include "../temp_tree.hpp"
#include "core/builtins/builtin_routes.hpp"
#include "core/expand/planning.hpp"
#include "core/plan/plan_document.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testing::NoCache;
using testing::TempTree;

// Gives each test a small project on disk and a host that knows one module. The plan method goes
// the whole way from loading the project to the expanded graph, and leaves the loaded plan in
// plan_of for tests that need its workflow.
class LoadedPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.write("p/ve.veve",
            "zu: project/v1\nbudget: {max_usd: 3}\nroutes: {image.generate: fast@test}\nroute_tables: [routes.yaml]\n");
    // Defines fast@test, the route that ve.veve names as the default for image.generate.
    t.write("p/routes.yaml",
            "zu: routes/v1\nroutes:\n  - {capability: image.generate, route: fast@test, "
            "price: {low_usd: 0.5, high_usd: 1}, contract: {adapter: test}}\n");
    // This text and the logo's below are repeated in the tests, which hash them to get the
    // expected digests, so change both places together.
    t.write("p/nodes/tint.py", "# a node module\n");
    t.write("p/art/logo.png", "not really a png");
    t.write("p/flows/builtin.yaml",
            "zu: workflow/v1\nid: builtin\ntitle: Built-in\nsteps:\n"
            "  draw: {uses: zu/image.generate@1, with: {prompt: a fox}}\n"
            "  copy: {uses: zu/files.copy@1, with: {file: ./art/logo.png}}\n");
    // Lies beside builtin.yaml under the same stem. Asking for take 2 is what makes the instance
    // draw#2 appear.
    t.write("p/flows/builtin.takes.yaml", "draw: {take: 2}\n");
    // Two steps use the same tint type, so that asking once per module can be told from asking
    // once per step.
    t.write("p/flows/project.yaml",
            "zu: workflow/v1\nid: project\ntitle: Project\nsteps:\n"
            "  draw: {uses: zu/image.generate@1, with: {prompt: a fox}}\n"
            "  tint: {uses: ./nodes/tint.py#tint, with: {image: \"${{ steps.draw.outputs.image }}\"}}\n"
            "  again: {uses: ./nodes/tint.py#tint, with: {image: ./art/logo.png}}\n");
    TypeSpec tint;
    tint.name = "tint";
    tint.inputs.insert_or_assign("image", "image");
    tint.outputs.insert_or_assign("image", "image");
    // The closure entry pairs the module's path within the project with the file on disk, whose
    // hash the plan later shows as the type's source.
    host.modules["nodes/tint.py"] = DescribedModule{
        "nodes/tint.py", {DescribedType{"tint", tint}}, {ClosureEntry{"nodes/tint.py", (t / "p/nodes/tint.py").string()}}};
  }

  Result<ExpandedGraph> plan(std::string_view target) {
    PlanRequest r;
    r.target = std::string(target);
    r.working_folder = t / "p";
    r.builtin_routes = *builtin_route_table();
    auto loaded = load_project(r, host);
    if (!loaded) return std::unexpected(loaded.error());
    // plan_of has to be set first, since the lookup is built from its registry and the request
    // from both.
    plan_of = std::make_unique<LoadedPlan>(std::move(*loaded));
    lookup = std::make_unique<RegistryLookup>(plan_of->registry, host);
    PlanningRequest request = planning_request(*plan_of, *lookup);
    NoCache cache;
    return plan_workflow(request, nullptr, cache);
  }

  // Members are destroyed in reverse order, so the lookup goes before the plan and the host it was
  // built from, and the folder goes last.
  TempTree t;
  FakeHost host;
  std::unique_ptr<LoadedPlan> plan_of;
  std::unique_ptr<RegistryLookup> lookup;
};

TEST_F(LoadedPlanTest, BuiltInTypesAloneAskTheNodeHostNothing) {
  auto graph = plan("flows/builtin.yaml");
  ASSERT_TRUE(graph) << graph.error().message;
  EXPECT_TRUE(host.describes.empty());
  EXPECT_TRUE(host.builds.empty());
  // The message after << is evaluated only when the check fails, and then the list is not empty,
  // so front() has something to return.
  EXPECT_TRUE(graph->problems.empty()) << graph->problems.front().message;
  EXPECT_TRUE(graph->instances.contains("draw#2"));  // the takes file's take
  EXPECT_EQ(graph->instances.at("draw#2").routes.at("image.generate").route->provider, "test");
  // The workflow wrote the text ./art/logo.png; planning has turned it into a file value, with the
  // digest of its bytes and a name without the leading ./.
  const Value& file = graph->instances.at("copy#1").with.at("file");
  ASSERT_TRUE(file.is_file());
  EXPECT_EQ(file.as_file().digest, sha256_hex("not really a png"));
  EXPECT_EQ(file.as_file().name, "art/logo.png");
  // The project's max_usd of 3, counted in millionths of a dollar; neither the workflow nor the
  // request sets a budget of its own.
  EXPECT_EQ(graph->ceiling, Usd{3'000'000});
}

TEST_F(LoadedPlanTest, AProjectTypeIsDescribedOnceAndShowsItsSource) {
  auto graph = plan("flows/project.yaml");
  ASSERT_TRUE(graph) << graph.error().message;
  EXPECT_EQ(host.modules_asked(), 1u);
  EXPECT_TRUE(graph->problems.empty()) << graph->problems.front().message;
  const Instance& tint = graph->instances.at("tint#1");
  EXPECT_TRUE(tint.node_type->identity.starts_with("nodes/tint.py#tint@source:")) << tint.node_type->identity;
  EXPECT_EQ(tint.state, InstanceState::Planned);
  const JsonValue document = plan_output_json(*graph, *plan_of->workflow);
  // Types are keyed by the `uses` text as written, with its leading ./, while the source files
  // inside are keyed by project path without it.
  const JsonValue* source = document.find("types")->find("./nodes/tint.py#tint")->find("source");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(compact_json(*source->find("files")), "{\"nodes/tint.py\":\"" + sha256_hex("# a node module\n") + "\"}");
}

TEST_F(LoadedPlanTest, AHostThatCannotDescribeEndsPlanning) {
  // The project workflow is used because it needs the host; builtin.yaml would plan without asking
  // it anything. The host's own message must come through as the planning error.
  host.describe_failure = HostFailure{"the node host did not start", std::nullopt};
  auto graph = plan("flows/project.yaml");
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error().message, "the node host did not start");
}

}  // namespace
}  // namespace zu::core
