// Plan loading over two small projects: p (a workflow, its lock, takes and route tables, a builder) and
// q, which lists p's workflows as its own. The node host is a fake that records what it is asked.

#include <gtest/gtest.h>

#include <set>

#include "../fake_host.hpp"
#include "../temp_tree.hpp"
#include "core/builtins/builtin_routes.hpp"
#include "core/inputs/input_validation.hpp"
#include "core/loading/plan_loading.hpp"
#include "core/util/regular_file.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testing::TempTree;

// Loads plans from a fresh copy of the fixture projects and checks either the fields of the plan
// or the exact text of the refusal. request fills a PlanRequest from a target, a working folder
// and input flags, and a test adds files, a budget or builder arguments before load_project runs.
// The fake host logs the projects it opens and the builds and describes it is asked for; its
// answer and refuse_project members must be set before the load they are meant for. snapshot is
// compared before and after where loading must leave the tree untouched.
JsonValue plan_yaml(std::string_view text) {
  auto v = load_yaml(text, "test.yaml");
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : JsonValue();
}

// Every file under a folder with its bytes, to show that loading wrote nothing.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Maps path to content, so comparing two snapshots shows added, removed and changed files.
  // Folders are recorded with an empty string, which makes a newly created empty folder show up as
  // well.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) {
      out[entry.path().string()] = "";
      continue;
    }
    out[entry.path().string()] = *read_regular_file(entry.path());
  }
  return out;
}

class PlanLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest makes a new fixture object for each test, so the files one test writes or removes
    // do not reach the next.
    t.copy_fixture("loading", "");
    p = t / "p";
    q = t / "q";
  }
  // The built-in route table is put into each request, so a test sees the carried routes unless it
  // names route files of its own.
  PlanRequest request(std::string target, fs::path from, InputFlags flags = {}) {
    PlanRequest r;
    r.target = std::move(target);
    r.working_folder = std::move(from);
    r.input_flags = std::move(flags);
    r.builtin_routes = *builtin_route_table();
    return r;
  }
  static std::vector<std::string> route_texts(const RouteTable& table, std::string_view capability) {
    return routes_for_capability(table, capability);
  }

  TempTree t;
  fs::path p, q;
  // Its records pile up within a test, which is why tests with several loads look at
  // projects.back().
  FakeHost host;
};

TEST_F(PlanLoadingTest, AWorkflowOfItsOwnProject) {
  PlanRequest r = request("a", p, {"--width", "3"});
  r.max_usd = Usd{2500000};
  auto plan = load_project(r, host);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->search_project.root, p);
  EXPECT_EQ(plan->home_project.root, p);
  EXPECT_EQ(plan->workflow->label, "flows/a.yaml");  // named by its path though asked by id
  EXPECT_EQ(plan->workflow->document->id, "a");
  EXPECT_EQ(plan->max_usd, Usd{2500000});
  EXPECT_EQ(plan->working_folder, p);
  // given holds just what the caller passed, while values has an entry for each declared input:
  // the default where there is one, as for `style`, and None for the rest.
  EXPECT_EQ(value_display(plan->inputs.given), "{'width': 3}");
  EXPECT_EQ(value_display(plan->inputs.values), "{'width': 3, 'image': None, 'shots': None, 'style': 'plain'}");
  EXPECT_TRUE(plan->input_schema.find("properties")->find("style"));  // the $ref, resolved in p

  EXPECT_EQ(plan->takes_path, p / "flows/a.takes.yaml");
  ASSERT_EQ(plan->takes.size(), 1u);
  // The lock and takes asserted here are p's own. The next test loads the same workflow from q and
  // gets take 5 for the same step.
  EXPECT_EQ(plan->takes.at("draw").take, 2u);
  EXPECT_EQ(plan->registry.root(), p);
  EXPECT_EQ(plan->registry.sources(), std::vector<std::string>{"lib"});
  EXPECT_EQ(plan->registry.lock().size(), 1u);
  EXPECT_EQ(plan->registry.route_for_capability("image.generate"), "model-a@openai");
  EXPECT_TRUE(plan->scratch.empty());

  // The project's table comes after the carried one, and its entry wins only for its own key.
  const auto generate = route_texts(plan->route_tables, "image.generate");
  EXPECT_NE(std::find(generate.begin(), generate.end(), "p-model@fal"), generate.end());
  EXPECT_GT(plan->route_tables.size(), 1u);

  // Opening the home project starts nothing: no describe, no build.
  ASSERT_EQ(host.projects.size(), 1u);
  // The home project is opened once, with the source folders its registry lists.
  EXPECT_EQ(host.projects[0].first, p);
  EXPECT_EQ(host.projects[0].second, std::vector<std::string>{"lib"});
  EXPECT_TRUE(host.describes.empty());
  EXPECT_TRUE(host.builds.empty());

  // Resolving a step's `uses` after loading still gives a node type without a describe call to the
  // host.
  auto draw = plan->registry.resolve_uses(*plan->workflow->document->steps->at("draw")->uses, host);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const NodeType>>(draw));
  EXPECT_TRUE(host.describes.empty());
}

TEST_F(PlanLoadingTest, TwoProjects) {
  // Started in q, the id is searched for there, but the workflow lives in p. The search project is
  // thus q, while the home project, the registry with its lock, and the host's project are p's.
  auto by_id = load_project(request("a", q), host);
  ASSERT_TRUE(by_id) << by_id.error().message;
  EXPECT_EQ(by_id->search_project.root, q);
  EXPECT_EQ(by_id->home_project.root, p);
  EXPECT_EQ(by_id->registry.root(), p);
  EXPECT_EQ(by_id->registry.lock().size(), 1u);
  EXPECT_EQ(host.projects.back().first, p);
  EXPECT_EQ(by_id->workflow->label, "flows/a.yaml");
  // Takes in the search project, under its label there.
  EXPECT_EQ(by_id->takes_path, q / "a.takes.yaml");
  // p has take 2 for this step, so the 5 shows that q's file was read in place of p's and not
  // merged with it.
  EXPECT_EQ(by_id->takes.at("draw").take, 5u);
  // Routes: q's table; a capability both projects route takes q's, p's others stay, q's new ones follow.
  const auto generate = route_texts(by_id->route_tables, "image.generate");
  EXPECT_NE(std::find(generate.begin(), generate.end(), "q-model@fal"), generate.end());
  EXPECT_EQ(std::find(generate.begin(), generate.end(), "p-model@fal"), generate.end());
  EXPECT_EQ(by_id->registry.route_for_capability("image.generate"), "model-q@openai");
  EXPECT_EQ(by_id->registry.route_for_capability("image.edit"), "model-e@openai");
  EXPECT_EQ(by_id->registry.route_for_capability("video.generate"), "model-v@fal");

  // An absolute path picks the project by where the file lies, so p is the search project too and
  // q's takes no longer apply, although the working folder is still q.
  auto absolute = load_project(request((p / "flows/a.yaml").string(), q), host);
  ASSERT_TRUE(absolute) << absolute.error().message;
  EXPECT_EQ(absolute->search_project.root, p);
  EXPECT_EQ(absolute->home_project.root, p);
  EXPECT_EQ(absolute->takes_path, p / "flows/a.takes.yaml");
}

TEST_F(PlanLoadingTest, BuilderTargets) {
  const auto before = snapshot(t.root());
  // Input flags are refused for a builder target before the host is touched, so neither a project
  // is opened nor a build started.
  auto flagged = load_project(request("make.py:build", p, {"--width", "3"}), host);
  ASSERT_FALSE(flagged);
  EXPECT_EQ(flagged.error().message, "unknown flag --width; a builder takes its arguments as --arg");
  EXPECT_EQ(flagged.error().error_class, ErrorClass::Command);
  EXPECT_TRUE(host.projects.empty() && host.builds.empty());

  // The fake host's answer is the built document together with a path. The takes file goes into
  // the folder of that path but is named after the workflow's id, so id `built` and `flows/x.yaml`
  // give `flows/built.takes.yaml`. The label stays the target as it was asked for.
  host.answer = BuildAnswer{plan_yaml("{zu: workflow/v1, id: built, title: B, steps: {a: {uses: zu/select@1}}}"),
                            "flows/x.yaml"};
  PlanRequest r = request("make.py:build", p);
  r.builder_arguments.insert_or_assign("width", "3");
  auto built = load_project(r, host);
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_EQ(host.builds.size(), 1u);
  EXPECT_EQ(host.builds[0].arguments.at("width"), "3");
  EXPECT_EQ(built->workflow->label, "make.py:build");
  EXPECT_EQ(built->home_project.root, p);
  EXPECT_EQ(built->takes_path, p / "flows/built.takes.yaml");
  EXPECT_EQ(value_display(built->inputs.values), "{}");

  // With an empty path there is no folder to follow, and the takes file falls to the root of the
  // project. It is a path only: the snapshot below shows that nothing was created.
  host.answer = BuildAnswer{plan_yaml("{zu: workflow/v1, id: built, title: B, steps: {a: {uses: zu/select@1}}}"), ""};
  auto beside = load_project(request("make.py:build", p), host);
  ASSERT_TRUE(beside) << beside.error().message;
  EXPECT_EQ(beside->takes_path, p / "built.takes.yaml");
  EXPECT_EQ(snapshot(t.root()), before);
}

TEST_F(PlanLoadingTest, InputsFilesAndRouteFilesFromTheWorkingFolder) {
  PlanRequest r = request("flows/a.yaml", p);
  r.input_files = {"cfg/run.yaml"};
  // This table routes image.generate and nothing else, so what other capabilities still have must
  // come from another table.
  t.write("p/cfg/only.yaml", "zu: routes/v1\nroutes:\n  - {capability: image.generate, route: only@fal, price: "
                             "{low_usd: 0, high_usd: 0}}\n");
  r.route_files = {"cfg/only.yaml"};
  auto plan = load_project(r, host);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->workflow->label, "flows/a.yaml");
  const FileRef& image = plan->inputs.values.find("image")->as_file();
  // The name keeps the folder of the inputs file in front and is not normalized. The digest is
  // taken over the bytes of the image, not over its name.
  EXPECT_EQ(image.name, "cfg/../shots/one.png");
  EXPECT_EQ(image.digest, sha256_hex("PNG"));
  // A --routes file replaces the carried table; the project's tables still apply before it.
  EXPECT_EQ(route_texts(plan->route_tables, "image.generate"), (std::vector<std::string>{"only@fal", "p-model@fal"}));
  // The empty list shows that no route for agent.turn was left over from the carried table.
  EXPECT_TRUE(route_texts(plan->route_tables, "agent.turn").empty());
}

TEST_F(PlanLoadingTest, BadInputNamesTheInputAndWritesNothing) {
  const auto before = snapshot(t.root());
  // The cases fail at different stages. `x` is no integer and is stopped while flags are parsed;
  // `0` is one but breaks the schema's minimum of 1; a glob without matches gives an empty list,
  // which the schema refuses.
  const struct {
    InputFlags flags;
    std::vector<std::string> files;
    std::string message;
  } cases[] = {
      {{"--width", "x"}, {}, "bad input flag in --width x: argument --width: invalid int value: 'x'"},
      {{"--width", "0"}, {}, "inputs.width: 0 is less than the minimum of 1"},
      {{"--height", "3"}, {}, "unknown input flag --height; lists and maps of a come from --inputs"},
      {{"--image", "none.png"}, {}, "no file none.png"},
      {{"--shots", "none/*.png"}, {}, "inputs.shots: [] should be non-empty"},
      {{}, {"cfg/none.yaml"}, "cfg/none.yaml: no such file"},
  };
  for (const auto& c : cases) {
    // A new request per case keeps the flags and files of one from leaking into the next.
    PlanRequest r = request("a", p, c.flags);
    r.input_files = c.files;
    auto plan = load_project(r, host);
    ASSERT_FALSE(plan) << c.message;
    EXPECT_EQ(plan.error().message, c.message);
  }
  EXPECT_TRUE(host.projects.empty());  // refused before the host is opened
  EXPECT_EQ(snapshot(t.root()), before);
}

TEST_F(PlanLoadingTest, RefusalsOfTheFilesAroundTheWorkflow) {
  // The files are broken one at a time, and each is removed before the next is written, so that
  // every load meets a single cause. With both gone the load succeeds with no takes and an empty
  // lock, so neither file is required.
  t.write("p/vo.rude", "zu: lock/v2\n");
  EXPECT_EQ(load_project(request("a", p), host).error().message, "vo.rude: a lock file starts with zu: lock/v1");
  fs::remove(p / "vo.rude");
  t.write("p/flows/a.takes.yaml", "- 1\n");
  EXPECT_EQ(load_project(request("a", p), host).error().message,
            "flows/a.takes.yaml: a takes file maps step paths to takes");
  fs::remove(p / "flows/a.takes.yaml");
  auto plan = load_project(request("a", p), host);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_TRUE(plan->takes.empty());
  EXPECT_TRUE(plan->registry.lock().empty());

  // The host's refusal must come through with its text unchanged and with the class Host, which
  // sets it apart from a mistake in the command.
  host.refuse_project = "the project folder cannot be named: no such file";
  auto refused = load_project(request("a", p), host);
  EXPECT_EQ(refused.error().message, "the project folder cannot be named: no such file");
  EXPECT_EQ(refused.error().error_class, ErrorClass::Host);
  // Cleared so that the last load fails over its missing route file and not over the host again.
  host.refuse_project.reset();

  PlanRequest r = request("a", p);
  r.route_files = {"cfg/none.yaml"};
  EXPECT_EQ(load_project(r, host).error().message, "cfg/none.yaml: no such file");
}

TEST_F(PlanLoadingTest, WorkflowsWithoutInputs) {
  // This entry point takes no inputs and returns the home project paired with the workflow. As in
  // the full load, starting in q still leads to p.
  auto loaded = load_project_workflows("a", q, {}, host);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->first.root, p);
  EXPECT_EQ(loaded->second->label, "flows/a.yaml");
  EXPECT_EQ(host.projects.back().first, p);
  // The path is normalized before it is made relative, so `flows/../flows` collapses. A path
  // outside the project is labelled by its file name alone, and `/` has none, which leaves the
  // label empty.
  EXPECT_EQ(project_relative_label(p, p / "flows/../flows/a.yaml"), "flows/a.yaml");
  EXPECT_EQ(project_relative_label(p, q / "a.takes.yaml"), "a.takes.yaml");
  EXPECT_EQ(project_relative_label(p, "/"), "");
}

}  // namespace
}  // namespace zu::core
