// The service's state folder: created with its modes, the exclusion file checked and raced for by
// real processes, links refused, and the lighter catalog lookup that creates nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "project_fixture.hpp"
#include "viewer/service/local_project.hpp"

namespace zu::viewer {
namespace {

namespace fs = std::filesystem;
using testing::ProjectFolder;

// Exercises write_local_project, service_state_dir and find_catalog_dir on real folder trees, with
// each test working in folders of its own. A test shapes the tree by hand (modes, links, a file
// where a folder belongs), makes the call, then checks the returned error text and what is left on
// disk. service_state_dir takes the project that write_local_project returned, so that call comes
// first. Modes are read with lstat, so a link is never judged by its target.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A missing file reads as an empty string, so a comparison with expected text fails instead of
// throwing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LocalProject, FreshProjectGetsItsTreeModesAndExclusionFile) {
  ProjectFolder folder;
  auto project = write_local_project(folder.root(), "runs");
  ASSERT_TRUE(project) << project.error().text();
  EXPECT_EQ(project->root, folder.root());
  EXPECT_EQ(project->runs_dir, folder.root() / "runs");
  EXPECT_EQ(project->service_dir, folder.root() / ".zu/service");
  // The id is the digest of a two-item JSON array, a fixed tag and the root path. The runs folder
  // takes no part in it.
  EXPECT_EQ(project->project_id, core::digest_value(*core::parse_json(
                                     R"(["zu-local-project-v1",")" + folder.root().string() + R"("])")));
  for (auto p : {".zu", ".zu/service", ".zu/service/entries"}) EXPECT_EQ(mode_of(folder.root() / p), 0700u) << p;
  EXPECT_EQ(read_all(folder.root() / ".zu/service/.gitignore"), "*\n");
  EXPECT_EQ(mode_of(folder.root() / ".zu/service/.gitignore"), 0600u);
  for (const auto& e : fs::directory_iterator(folder.root() / ".zu/service"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  EXPECT_TRUE(service_state_dir(*project));

  // An absolute runs path is returned as given, not joined to the root, and it need not exist.
  auto absolute = write_local_project(folder.root(), "/elsewhere/runs");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->runs_dir, "/elsewhere/runs");
}

TEST(LocalProject, ModesAreRepairedExceptOnTheTopFolder) {
  ProjectFolder folder;
  ASSERT_TRUE(write_local_project(folder.root(), "runs"));
  for (auto p : {".zu", ".zu/service", ".zu/service/entries"}) fs::permissions(folder.root() / p, fs::perms(0755));
  fs::permissions(folder.root() / ".zu/service/.gitignore", fs::perms(0644));
  ASSERT_TRUE(write_local_project(folder.root(), "runs"));
  // Only .zu keeps the loosened 0755. The second call tightens everything below it, back to 0700
  // for folders and 0600 for the file.
  EXPECT_EQ(mode_of(folder.root() / ".zu"), 0755u);
  EXPECT_EQ(mode_of(folder.root() / ".zu/service"), 0700u);
  EXPECT_EQ(mode_of(folder.root() / ".zu/service/entries"), 0700u);
  EXPECT_EQ(mode_of(folder.root() / ".zu/service/.gitignore"), 0600u);
}

TEST(LocalProject, ExclusionFileTextIsCheckedNeverRewritten) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // White space around the text is dropped, including the UTF-8 forms of U+00A0 and U+3000 in the
  // third case. What remains must be exactly one star, so a second line, nothing at all and two
  // stars are refused.
  const std::vector<Case> cases = {
      {"*", true}, {"\n\n  *  \n", true}, {"\xc2\xa0*\xe3\x80\x80", true},
      {"*\nbuild/\n", false}, {"", false}, {"**", false},
  };
  for (const auto& c : cases) {
    ProjectFolder folder;
    ProjectFolder::write(folder.root() / ".zu/service/.gitignore", c.text);
    auto project = write_local_project(folder.root(), "runs");
    EXPECT_EQ(project.has_value(), c.accepted) << c.text;
    if (!c.accepted) {
      EXPECT_EQ(project.error().text(), kExclusionText);
    }
    // Accepted text is not normalised either: "\n\n  *  \n" stays as it is and does not become
    // "*\n".
    EXPECT_EQ(read_all(folder.root() / ".zu/service/.gitignore"), c.text);
  }
}

TEST(LocalProject, LinksInTheStateTreeAreRefused) {
  {
    ProjectFolder folder;
    // The link's target holds acceptable text, so the refusal can only come from the link itself.
    ProjectFolder::write(folder.root() / "star", "*\n");
    fs::create_directories(folder.root() / ".zu/service");
    fs::create_symlink(folder.root() / "star", folder.root() / ".zu/service/.gitignore");
    auto project = write_local_project(folder.root(), "runs");
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().text(), "symbolic links are not served");
  }
  {
    ProjectFolder folder;
    // The tree behind the link is complete, so nothing but the link can be the reason to refuse.
    fs::create_directories(folder.root() / "real/service/entries");
    fs::create_symlink(folder.root() / "real", folder.root() / ".zu");
    auto project = write_local_project(folder.root(), "runs");
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().text(), kStateSymlink);
    // The lighter lookup follows a linked .zu.
    auto found = find_catalog_dir(folder.root());
    // The outer check means no error, the inner one that a catalog exists. The path comes back
    // resolved, under real and not under .zu.
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ(**found, folder.root() / "real/service/entries");
  }
  {
    ProjectFolder folder;
    // A plain file in the place of the service folder gets the same error text as a link.
    ProjectFolder::write(folder.root() / ".zu/service", "a file");
    auto project = write_local_project(folder.root(), "runs");
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().text(), kStateSymlink);
  }
}

TEST(LocalProject, ProjectIdFollowsTheCanonicalRoot) {
  ProjectFolder folder;
  fs::create_symlink(folder.root(), folder.root().parent_path() / "alias");
  auto real = write_local_project(folder.root(), "runs");
  auto linked = write_local_project(folder.root().parent_path() / "alias", "runs");
  ASSERT_TRUE(real && linked);
  EXPECT_EQ(real->root, linked->root);
  EXPECT_EQ(real->project_id, linked->project_id);

  ProjectFolder::write(folder.root() / "file", "x");
  auto not_dir = write_local_project(folder.root() / "file", "runs");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().text(), kRootNotDirectory);
}

TEST(LocalProject, RootThatIsNotUtf8IsRefusedInWords) {
  ProjectFolder folder;
  // The byte 0xE9 opens a three-byte UTF-8 sequence that nothing completes here, so the name is
  // not valid UTF-8.
  fs::path odd = folder.root() / std::string("caf\xe9");
  fs::create_directories(odd);
  auto project = write_local_project(odd, "runs");
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().text(), kRootNotUtf8);
  EXPECT_FALSE(fs::exists(odd / ".zu"));
}

TEST(LocalProject, StateDirChecksCatchAReplacedOrMissingFolder) {
  ProjectFolder folder;
  auto project = write_local_project(folder.root(), "runs");
  ASSERT_TRUE(project);
  // The folder is moved, not deleted, so the link that replaces it leads to a usable folder and is
  // still refused.
  fs::rename(project->service_dir / "entries", folder.root() / "moved");
  fs::create_symlink(folder.root() / "moved", project->service_dir / "entries");
  auto linked = service_state_dir(*project);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), kStateUnavailable);
  // fs::remove takes away the link and not its target. A missing folder then reports not_found,
  // which callers can tell from the refused link.
  fs::remove(project->service_dir / "entries");
  auto missing = service_state_dir(*project);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

TEST(FindCatalogDir, FindsNothingAndCreatesNothingWithoutACatalog) {
  ProjectFolder folder;
  // Each round goes one level deeper, starting with no state folder. The lookup succeeds with an
  // empty optional every time.
  for (std::string made : {"", ".zu", ".zu/service"}) {
    if (!made.empty()) fs::create_directories(folder.root() / made);
    auto found = find_catalog_dir(folder.root());
    ASSERT_TRUE(found) << made;
    EXPECT_FALSE(*found) << made;
  }
  EXPECT_FALSE(fs::exists(folder.root() / ".zu/service/entries"));
  // Something named entries that is not a folder is an error, unlike an absent one.
  ProjectFolder::write(folder.root() / ".zu/service/entries", "x");
  auto file = find_catalog_dir(folder.root());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), kStateUnavailable);
}

TEST(LocalProject, ProcessesOpeningAFreshProjectAtOnceAllSucceed) {
  for (int round = 0; round < 3; ++round) {
    ProjectFolder folder;
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // _exit skips destructors and exit handlers, so a child never runs the destructor of the
      // ProjectFolder that its siblings and the parent still use.
      if (pid == 0) _exit(write_local_project(folder.root(), "runs") ? 0 : 1);
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // WEXITSTATUS has a meaning only after a normal exit, so a child ended by a signal fails on
      // the first half.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(read_all(folder.root() / ".zu/service/.gitignore"), "*\n");
    std::size_t names = 0;
    for (const auto& e : fs::directory_iterator(folder.root() / ".zu/service")) {
      (void)e;
      ++names;
    }
    EXPECT_EQ(names, 2u);  // .gitignore and entries, no temporary file left
  }
}

}  // namespace
}  // namespace zu::viewer
