// Finding and reading ve.veve: the search, the defaults, every member and the order of the checks.

#include <gtest/gtest.h>

#include "../temp_tree.hpp"
#include "core/project/project_file.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::TempTree;

// Reads project files from temporary trees and checks the resulting Project, or the exact refusal,
// for each body. The reader climbs from the start folder to the nearest ve.veve; with none found,
// it returns a default project rooted at the start. Members that the file leaves out keep their
// defaults, and paths are stored as written, to be joined to the root by helpers such as
// project_runs_dir. Refusals follow a fixed order of checks, so a body with two faults gives one
// predictable message.
TEST(ReadProjectFile, EveryMemberOfAFullFile) {
  TempTree t;
  const fs::path root = t.copy_fixture("project/full", "p");
  auto read = read_project_file(root / "a/b");  // the search climbs to the file
  ASSERT_TRUE(read) << read.error().message;
  const Project& p = *read;
  EXPECT_EQ(p.root, root);
  EXPECT_TRUE(p.has_file);
  ASSERT_TRUE(p.budget);
  // Money is held in millionths of a dollar, so this is a budget of 2.50.
  EXPECT_EQ(p.budget->micros, 2'500'000);
  EXPECT_EQ(p.runs, "out/runs");
  EXPECT_EQ(project_runs_dir(p), root / "out/runs");
  EXPECT_EQ(project_cache_dir(p), fs::path("/var/cache/zu"));  // an absolute cache stands for itself
  ASSERT_EQ(p.routes.size(), 4u);
  auto it = p.routes.begin();
  EXPECT_EQ(it->first, "image.generate");
  EXPECT_EQ(it->second, (RouteDefault{"gpt-image-1@openai", std::nullopt}));
  ++it;
  EXPECT_EQ(it->second, (RouteDefault{"gpt-5@openai", 2u}));
  ++it;
  EXPECT_EQ(it->second, (RouteDefault{"eleven@elevenlabs", std::nullopt}));  // a null concurrency: none
  ++it;
  EXPECT_EQ(it->second, (RouteDefault{"flux@fal", 4u}));  // 4.0 counts as 4
  // The map keeps just the name and the route text, without the concurrency. It stays in file
  // order: image.generate comes before agent.turn, which sorting would reverse.
  auto defaults = route_default_map(p);
  ASSERT_EQ(defaults.size(), 4u);
  EXPECT_EQ(defaults.begin()->second, "gpt-image-1@openai");
  EXPECT_EQ((defaults.begin() + 1)->first, "agent.turn");
  EXPECT_EQ(p.route_tables, (std::vector<std::string>{"routes/extra.yaml", "routes/local.yaml"}));
  EXPECT_EQ(p.view_origins, (std::vector<std::string>{"http://localhost:5173"}));
  EXPECT_EQ(p.sources, (std::vector<std::string>{"studio", "_shared"}));
  EXPECT_EQ(p.nodes, "lib/nodes");
  // The folders are kept as written, with the climb and the trailing slash, and are not joined to
  // the root. The slash matters to this comparison, since fs::path treats `../shared` and
  // `../shared/` as different.
  EXPECT_EQ(p.workflows, (std::vector<fs::path>{"flows", "../shared/"}));

  // A start that names a file begins the walk in the file's folder.
  auto from_file = read_project_file(root / "flows/x.yaml");
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->root, root);
}

TEST(ReadProjectFile, WithoutAFileTheDefaultProjectIsRootedAtTheStart) {
  TempTree t;
  t.mkdir("p/a/b");
  // The second start was never created. The search still works from it, and the root is that path
  // itself, not its nearest existing parent.
  for (const fs::path& start : {t / "p/a/b", t / "p/a/b/missing/deeper"}) {
    auto p = read_project_file(start);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->root, start);
    EXPECT_FALSE(p->has_file);
    EXPECT_FALSE(p->budget);
    EXPECT_EQ(p->runs, "runs");
    EXPECT_EQ(p->cache, ".zu/cache");
    EXPECT_TRUE(p->routes.empty());
    EXPECT_TRUE(p->route_tables.empty() && p->view_origins.empty() && p->sources.empty());
    EXPECT_EQ(p->nodes, "nodes");
    EXPECT_EQ(p->workflows, (std::vector<fs::path>{"workflows"}));
  }
  // A folder named ve.veve marks nothing.
  t.mkdir("q/ve.veve");
  auto q = read_project_file(t / "q");
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->has_file);
}

TEST(ReadProjectFile, MinimalFileKeepsTheDefaults) {
  TempTree t;
  // A null budget is accepted and means the same as leaving the member out.
  t.write("ve.veve", "zu: project/v1\nbudget: null\n");
  auto p = read_project_file(t.root());
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->has_file);
  EXPECT_FALSE(p->budget);
  EXPECT_EQ(p->workflows, (std::vector<fs::path>{"workflows"}));
  t.write("ve.veve", "zu: project/v1\nworkflows: []\n");
  EXPECT_TRUE(read_project_file(t.root())->workflows.empty());  // setting the list replaces the default
}

// The order shows in the nodes rows. A value with a `..` component is caught before the schema
// runs, even a/../b, which would end up inside the project. The absolute path has no such
// component, passes that check and meets the schema's pattern instead. The budget and workflow
// rows satisfy the schema and fail in the later checks: 0.0000001 needs seven decimal places where
// six are allowed.
TEST(ReadProjectFile, RefusalsInTheOrderOfTheChecks) {
  struct Case {
    std::string_view body;
    std::string_view message;
  } cases[] = {
      {"zu: workflow/v1\n", "ve.veve: a project file starts with zu: project/v1"},
      {"- zu: project/v1\n", "ve.veve: a project file starts with zu: project/v1"},
      // The nodes check wins over the schema, which would also refuse the value.
      {"zu: project/v1\nnodes: ../shared\ncolour: red\n", "ve.veve: nodes: nodes is a folder inside the project"},
      {"zu: project/v1\nnodes: a/../b\n", "ve.veve: nodes: nodes is a folder inside the project"},
      {"zu: project/v1\nnodes: /abs\n",
       R"(ve.veve: nodes: does not match the pattern "^[A-Za-z0-9_.-]+(?:/[A-Za-z0-9_.-]+)*$")"},
      {"zu: project/v1\ncolour: red\n", "ve.veve: (document): the property \"colour\" is not allowed"},
      {"zu: project/v1\nbudget: {}\n", "ve.veve: budget: the property \"max_usd\" is missing"},
      {"zu: project/v1\nbudget: {max_usd: -1}\n", "ve.veve: budget.max_usd: must be at least 0"},
      {"zu: project/v1\nruns: ''\n", "ve.veve: runs: must be at least 1 character long"},
      {"zu: project/v1\nruns: 3\n", "ve.veve: runs: expected string, found integer"},
      {"zu: project/v1\nroutes: {Image: a@b}\n",
       R"(ve.veve: routes: the property name "Image" is not allowed: does not match the pattern )"
       R"("^[a-z][a-z0-9_]*(?:\\.[a-z][a-z0-9_]*)*$")"},
      {"zu: project/v1\nroutes: {agent.turn: {route: a@b, concurrency: 0}}\n",
       "ve.veve: routes.agent.turn.concurrency: must be at least 1"},
      {"zu: project/v1\nroutes: {agent.turn: {route: a@b, concurrency: 1025}}\n",
       "ve.veve: routes.agent.turn.concurrency: must be at most 1024"},
      {"zu: project/v1\nroutes: {agent.turn: {concurrency: 2}}\n",
       "ve.veve: routes.agent.turn: the property \"route\" is missing"},
      {"zu: project/v1\nroute_tables: [a.yaml, a.yaml]\n", "ve.veve: route_tables: items 0 and 1 are equal"},
      {"zu: project/v1\nsources: [my-pkg]\n",
       R"(ve.veve: sources.0: does not match the pattern "^[A-Za-z_][A-Za-z0-9_]*$")"},
      // Past the schema: the amount is a number of at least 0, but not one of micro-dollars.
      {"zu: project/v1\nbudget: {max_usd: 0.0000001}\n",
       "ve.veve: budget.max_usd: 1e-7 has more than 6 decimal places"},
      {"zu: project/v1\nworkflows: [flows, .]\n",
       "ve.veve: workflows: . is the project or holds it; list the folders under it that hold workflows"},
      {"zu: project/v1\nworkflows: [..]\n",
       "ve.veve: workflows: .. is the project or holds it; list the folders under it that hold workflows"},
      {"zu: project/v1\nworkflows: [flows/..]\n",
       "ve.veve: workflows: flows/.. is the project or holds it; list the folders under it that hold workflows"},
      {"zu: project/v1\nworkflows: [up/..]\n",  // lexically the project, though up leads elsewhere
       "ve.veve: workflows: up/.. is the project or holds it; list the folders under it that hold workflows"},
      {"zu: project/v1\nworkflows: [back]\n",  // a link back to the project itself
       "ve.veve: workflows: back is the project or holds it; list the folders under it that hold workflows"},
  };
  for (const auto& c : cases) {
    // A new tree for each case, so every body meets the same folder and links and nothing is left
    // over from the case before.
    TempTree t;
    t.mkdir("p/elsewhere");
    t.link("p/up", t / "p/elsewhere");
    // This link has an ordinary name, so the `back` case can be refused only by following it;
    // comparing the text of the paths would let it through.
    t.link("p/back", t / "p");
    t.write("p/ve.veve", c.body);
    auto r = read_project_file(t / "p");
    ASSERT_FALSE(r) << c.body;
    // Messages are compared whole, so a change of wording in the reader or the schema shows up
    // here.
    EXPECT_EQ(r.error().message, c.message) << c.body;
    EXPECT_EQ(r.error().error_class, ErrorClass::Document) << c.body;
  }
}

TEST(ReadProjectFile, WorkflowFoldersBesideOrBelowAreAccepted) {
  TempTree t;
  t.mkdir("p");
  // The four entries are a sibling reached by a climb, a folder below, an absolute path beside the
  // project, and a path with a component of three dots. None of these folders is created, so a
  // listed folder need not exist for the project to be read.
  t.write("p/ve.veve", "zu: project/v1\nworkflows: [../other, flows, " + (t / "shared").string() + ", a/.../b]\n");
  auto p = read_project_file(t / "p");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->workflows.size(), 4u);
  // The absolute path of the project is the project.
  t.write("p/ve.veve", "zu: project/v1\nworkflows: [" + (t / "p").string() + "/]\n");
  // The message repeats the path as the file wrote it, trailing slash included, though the slash
  // does not keep the path from being recognised as the project.
  EXPECT_EQ(message_of(read_project_file(t / "p")),
            "ve.veve: workflows: " + (t / "p").string() +
                "/ is the project or holds it; list the folders under it that hold workflows");
  // And so is any folder above it.
  t.write("p/ve.veve", "zu: project/v1\nworkflows: [" + t.root().string() + "]\n");
  // The temporary root contains p, so listing it would take in the project as well.
  EXPECT_FALSE(read_project_file(t / "p"));
}

TEST(ReadProjectFile, LoadFailuresNameTheFile) {
  TempTree t;
  // The list is never closed, so loading fails before there is a document to check. The test asks
  // only that the message begins with the file name.
  t.write("ve.veve", "zu: project/v1\nruns: [\n");
  auto r = read_project_file(t.root());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("ve.veve:")) << r.error().message;
  t.write("ve.veve", "zu: project/v1\nnodes: a/.../b\n");  // three dots are a name, not a climb
  auto dots = read_project_file(t.root());
  ASSERT_TRUE(dots) << dots.error().message;
  EXPECT_EQ(dots->nodes, "a/.../b");
}

}  // namespace
}  // namespace zu::core
