// The lock pass over the studio project: which modules are described, and what is pinned, reported
// or kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/registry/lock_pass.hpp"
#include "core/registry/node_registry.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::StudioProject;

class LockPassTest : public ::testing::Test, protected StudioProject {
 protected:
  void SetUp() override {
    host.modules["nodes/helpers.py"] = DescribedModule{"nodes/helpers.py", {}, {}};
    auto p = read_project_file(root);
    ASSERT_TRUE(p) << p.error().message;
    project = *p;
    NodeRegistry registry(root, {}, {}, {});
    for (const auto& [module, attr] : {std::pair{"nodes/tint.py", "tint"}, std::pair{"nodes/img/resize.py", "resize"}}) {
      auto d = registry.declared_type_source_digests(host.modules.at(module), attr);
      ASSERT_TRUE(d) << d.error();
      digests[std::string(module) + "#" + attr] = node_source_digest(*d);
    }
  }
  void write_lock_file(const LockMap& lock) { tree.write("studio/vo.rude", *write_lock(lock)); }
  Result<LockPassOutcome> pass(bool check, std::vector<std::string> same = {},
                               std::optional<LockPlace> place = std::nullopt) {
    return lock_pass(project, same, check, host, place);
  }

  Project project;
  std::map<std::string, std::string> digests;  // type key to its current digest
};

TEST_F(LockPassTest, NoNodesFolderAsksNoHost) {
  fs::remove_all(root / "nodes");
  auto written = pass(false);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->lines, std::vector<std::string>{"vo.rude: 0 versioned node types"});
  EXPECT_EQ(written->lock, LockMap{});
  write_lock_file({{"nodes/old.py#old@1", std::string(64, 'a')}});
  auto checked = pass(true);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->lines, std::vector<std::string>{"vo.rude: 1 versioned node types, all locked"});
  EXPECT_FALSE(checked->problems);
  EXPECT_FALSE(checked->lock);
  EXPECT_TRUE(host.projects.empty() && host.describes.empty());
}

TEST_F(LockPassTest, NewTypesArePinnedOrReportedUnlocked) {
  auto written = pass(false);
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_EQ(host.describes.size(), 1u);
  std::vector<std::string> asked;
  for (const auto& t : host.describes[0].targets) asked.push_back(t.path);
  EXPECT_EQ(asked, (std::vector<std::string>{"nodes/helpers.py", "nodes/img/resize.py", "nodes/tint.py"}));
  ASSERT_EQ(host.projects.size(), 1u);
  EXPECT_EQ(host.projects[0].second, std::vector<std::string>{"helpers"});
  EXPECT_EQ(written->lock, (LockMap{{"nodes/img/resize.py#resize@1", digests["nodes/img/resize.py#resize"]},
                                    {"nodes/tint.py#tint@2", digests["nodes/tint.py#tint"]}}));
  EXPECT_EQ(written->lines, std::vector<std::string>{"vo.rude: 2 versioned node types"});
  EXPECT_FALSE(written->problems);

  auto checked = pass(true);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->lines, (std::vector<std::string>{"unlocked  nodes/img/resize.py#resize@1: run zezuv-ud lock",
                                                      "unlocked  nodes/tint.py#tint@2: run zezuv-ud lock"}));
  EXPECT_TRUE(checked->problems);
}

TEST_F(LockPassTest, AChangedSourceKeepsItsOldDigestUnlessConfirmed) {
  const std::string old(64, '0');
  write_lock_file({{"nodes/tint.py#tint@2", old}, {"nodes/img/resize.py#resize@1", digests["nodes/img/resize.py#resize"]}});
  const std::string changed =
      "changed   nodes/tint.py#tint: its source changed but version 2 did not; bump it, or confirm with --same "
      "nodes/tint.py#tint";
  for (bool check : {false, true}) {
    auto r = pass(check);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->lines.front(), changed);
    EXPECT_EQ(r->lines.size(), check ? 1u : 2u);
    EXPECT_TRUE(r->problems);
    if (!check) {
      EXPECT_EQ(r->lock->at("nodes/tint.py#tint@2"), old);
    }
  }
  auto confirmed = pass(false, {"nodes/tint.py#tint"});
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->lines, std::vector<std::string>{"vo.rude: 2 versioned node types"});
  EXPECT_EQ(confirmed->lock->at("nodes/tint.py#tint@2"), digests["nodes/tint.py#tint"]);
  EXPECT_FALSE(confirmed->problems);
  // --same names a type by exact text.
  EXPECT_TRUE(pass(false, {"./nodes/tint.py#tint"})->problems);

  write_lock_file(*confirmed->lock);
  auto all = pass(true);
  EXPECT_EQ(all->lines, std::vector<std::string>{"vo.rude: 2 versioned node types, all locked"});
  EXPECT_FALSE(all->problems);
}

TEST_F(LockPassTest, ABumpedVersionAddsAnEntryAndOldEntriesStay) {
  write_lock_file({{"nodes/tint.py#tint@1", std::string(64, '1')}, {"nodes/gone.py#gone@3", std::string(64, '3')}});
  auto r = pass(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lock->size(), 4u);
  EXPECT_EQ(r->lock->at("nodes/tint.py#tint@1"), std::string(64, '1'));
  EXPECT_EQ(r->lines, std::vector<std::string>{"vo.rude: 4 versioned node types"});
}

TEST_F(LockPassTest, FailuresEndThePass) {
  host.modules.erase("nodes/helpers.py");
  auto short_answer = pass(false);
  ASSERT_FALSE(short_answer);
  EXPECT_EQ(short_answer.error().message, "the node host described 2 of 3 modules");
  EXPECT_EQ(short_answer.error().error_class, ErrorClass::Host);

  host.modules["nodes/helpers.py"] = FailedModule{"nodes/helpers.py", std::nullopt, "nodes/helpers.py: ImportError"};
  auto failed_module = pass(false);
  ASSERT_FALSE(failed_module);
  EXPECT_EQ(failed_module.error().message, "nodes/helpers.py: ImportError");
  EXPECT_EQ(failed_module.error().error_class, ErrorClass::Workflow);

  host.modules["nodes/helpers.py"] = DescribedModule{"nodes/helpers.py", {}, {}};
  std::get<DescribedModule>(host.modules["nodes/tint.py"]).types[0].spec.resources = {"assets/none.txt"};
  auto digest = pass(false);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message, "nodes/tint.py#tint: declared resource assets/none.txt is not a project file");
  EXPECT_EQ(digest.error().error_class, ErrorClass::Workflow);

  host.describe_failure = HostFailure{"the node host is not running", std::nullopt};
  EXPECT_EQ(pass(false).error().error_class, ErrorClass::Host);
  host.refuse_project = "the project folder cannot be named: no such file";
  auto opened = pass(false);
  EXPECT_EQ(opened.error().message, "the project folder cannot be named: no such file");
  EXPECT_EQ(opened.error().error_class, ErrorClass::Host);

  tree.write("studio/vo.rude", "zu: lock/v2\n");
  EXPECT_EQ(pass(false).error().message, "vo.rude: a lock file starts with zu: lock/v1");
}

TEST_F(LockPassTest, APlaceNarrowsTheModulesAndNamesTheSummary) {
  auto file = pass(false, {}, LockPlace{root / "nodes/img/resize.py", "nodes/img/resize.py"});
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_EQ(host.describes.size(), 1u);
  ASSERT_EQ(host.describes[0].targets.size(), 1u);
  EXPECT_EQ(host.describes[0].targets[0].path, "nodes/img/resize.py");
  EXPECT_EQ(file->lines, std::vector<std::string>{"nodes/img/resize.py: 1 versioned node types"});

  auto folder = pass(false, {}, LockPlace{root / "nodes/img", "img"});
  ASSERT_TRUE(folder);
  EXPECT_EQ(host.describes.back().targets[0].path, "nodes/img/resize.py");

  // Here, at the root: the nodes folder whole, and no other Python file of the project.
  tree.write("studio/flows/make.py", "def build(): ...\n");
  host.modules["flows/make.py"] = DescribedModule{"flows/make.py", {}, {}};
  auto here = pass(true, {}, LockPlace{root, "."});
  ASSERT_TRUE(here);
  std::vector<std::string> asked;
  for (const auto& t : host.describes.back().targets) asked.push_back(t.path);
  EXPECT_EQ(asked, (std::vector<std::string>{"nodes/helpers.py", "nodes/img/resize.py", "nodes/tint.py"}));

  // Beside the nodes folder a folder gives nothing, and a Python file only itself.
  const std::size_t asks = host.describes.size();
  auto flows = pass(true, {}, LockPlace{root / "flows", "flows"});
  ASSERT_TRUE(flows);
  EXPECT_EQ(host.describes.size(), asks);
  auto builder = pass(true, {}, LockPlace{root / "flows/make.py", "flows/make.py"});
  ASSERT_TRUE(builder) << builder.error().message;
  ASSERT_EQ(host.describes.size(), asks + 1);
  ASSERT_EQ(host.describes.back().targets.size(), 1u);
  EXPECT_EQ(host.describes.back().targets[0].path, "flows/make.py");

  auto none = pass(true, {}, LockPlace{root / "assets/lut.txt", "assets/lut.txt"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->lines, std::vector<std::string>{"assets/lut.txt: 0 versioned node types, all locked"});
}

TEST_F(LockPassTest, AWalkLeavesOutHiddenFoldersEnvironmentsRunsAndCache) {
  // With the root as the nodes folder each would be described, and so imported, if the walk went in;
  // the fake would then answer short and the pass would fail.
  project.nodes = ".";
  project.runs = "renders";
  project.cache = "store";
  for (const char* left_out : {".venv/lib/site.py", ".git/hooks/hook.py", "env/lib/os_like.py", "renders/r1/out.py",
                               "store/objects/blob.py", "nodes/.scratch/try.py"})
    tree.write(std::string("studio/") + left_out, "raise SystemExit(3)\n");
  tree.write("studio/env/pyvenv.cfg", "home = /usr/bin\n");
  // A folder that only looks like an environment is walked.
  tree.write("studio/tools/pyvenv.cfg/readme.txt", "");
  tree.write("studio/tools/gen.py", "");
  host.modules["tools/gen.py"] = DescribedModule{"tools/gen.py", {}, {}};

  auto here = pass(true, {}, LockPlace{root, "."});
  ASSERT_TRUE(here) << here.error().message;
  std::vector<std::string> asked;
  for (const auto& t : host.describes.back().targets) asked.push_back(t.path);
  EXPECT_EQ(asked, (std::vector<std::string>{"nodes/helpers.py", "nodes/img/resize.py", "nodes/tint.py", "tools/gen.py"}));

  // Named as the place itself, a hidden folder is walked.
  host.modules["nodes/.scratch/try.py"] = DescribedModule{"nodes/.scratch/try.py", {}, {}};
  auto named = pass(true, {}, LockPlace{root / "nodes/.scratch", "nodes/.scratch"});
  ASSERT_TRUE(named) << named.error().message;
  ASSERT_EQ(host.describes.back().targets.size(), 1u);
  EXPECT_EQ(host.describes.back().targets[0].path, "nodes/.scratch/try.py");
}

TEST(CollectPythonModules, ComponentOrderLinksAndExactExtensions) {
  testing::TempTree t;
  t.write("nodes/a/x.py", "");
  t.write("nodes/a-b.py", "");
  t.write("nodes/X.PY", "");
  t.write("nodes/.py", "");
  t.write("nodes/notes.txt", "");
  t.write("elsewhere/linked/y.py", "");
  t.write("elsewhere/z.py", "");
  t.link("nodes/dir_link", t / "elsewhere/linked");
  t.link("nodes/file_link.py", t / "elsewhere/z.py");
  t.link("nodes/broken.py", t / "elsewhere/none.py");
  std::vector<std::vector<std::string>> found;
  collect_python_modules(t / "nodes", {"nodes"}, found);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::vector<std::string>>{
                       {"nodes", "a", "x.py"}, {"nodes", "a-b.py"}, {"nodes", "file_link.py"}}));
  found.clear();
  collect_python_modules(t / "missing", {}, found);
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace zu::core
