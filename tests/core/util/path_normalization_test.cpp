// The real and the lexical forms of paths.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_tree.hpp"
#include "core/util/path_normalization.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;
using testing::WorkingDirectory;


TEST(NormalizeLexically, ResolvesDotsOnTheTextAlone) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/p/a/./b/../c", "/p/a/c"},
      {"a/../../b", "../b"},
      {"/..", "/.."},
      {"/../x", "/../x"},
      {"../../x", "../../x"},  // a ".." that climbs past the start is kept, never cancels another
      {"a/b/../../..", ".."},
      {"./a//b/", "a/b"},
      {".", ""},
      {"", ""},
      {"/", "/"},
      {"/p/../..", "/.."},
      {"/missing/not/here/..", "/missing/not"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_lexically(in).string(), out) << in;
}

TEST(MakeAbsolute, RealPathOfTheExistingPartAndTheRestAsWritten) {
  TempTree t;
  t.mkdir("real/sub");
  t.link("link", t / "real");
  t.link("real/up", "..");  // a relative link inside the tree
  const auto root = t.root().string();
  const std::pair<std::string, std::string> cases[] = {
      {root + "/real/missing/../x", root + "/real/x"},
      {root + "/link", root + "/real"},
      {root + "/link/sub", root + "/real/sub"},
      {root + "/link/missing/file", root + "/real/missing/file"},
      // ".." climbs from where the link led, not from where it was written.
      {root + "/link/../y", root + "/y"},
      {root + "/real/up/real/./sub//", root + "/real/sub"},
      {root + "/nothing/a/../../real", root + "/real"},
      {"/../..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(make_absolute(in).string(), out) << in;
  EXPECT_EQ(make_absolute(""), fs::path());
}

TEST(MakeAbsolute, RelativePathsJoinTheWorkingDirectory) {
  TempTree t;
  t.mkdir("w/inner");
  t.link("w/out", t / "elsewhere");
  WorkingDirectory cd(t / "w");
  EXPECT_EQ(make_absolute("inner"), t / "w/inner");
  EXPECT_EQ(make_absolute("./inner/../new.yaml"), t / "w/new.yaml");
  EXPECT_EQ(make_absolute("out/x"), t / "elsewhere/x");  // a dangling link is resolved as far as it goes
  EXPECT_EQ(make_absolute(".."), t.root());
}

TEST(MakeAbsolute, LinksWhoseTargetIsMissingLeadWhereTheyPoint) {
  // A write through a dangling link lands at its target, so the path must say so.
  TempTree t;
  t.mkdir("p");
  t.link("p/dangle", "../gone/deeper");
  t.link("p/abs", t / "elsewhere");
  t.link("p/loop1", "loop2");
  t.link("p/loop2", "loop1");
  EXPECT_EQ(make_absolute(t / "p/dangle/x"), t / "gone/deeper/x");
  EXPECT_EQ(make_absolute(t / "p/abs/y/../z"), t / "elsewhere/z");
  auto looped = make_absolute(t / "p/loop1/x");  // ends, whatever it names
  EXPECT_TRUE(looped.string().starts_with(t.root().string())) << looped;
}

TEST(MakeAbsolute, PathsLongerThanTheSystemResolvesAtOnce) {
  // Past PATH_MAX the whole path cannot be resolved in one call; component by component it still is.
  TempTree t;
  t.mkdir("a");
  t.link("l", t / "a");
  const std::string name(200, 'd');
  std::vector<UniqueFd> levels;
  levels.emplace_back(::open((t / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string deep;
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdirat(levels.back().get(), name.c_str(), 0755), 0);
    levels.emplace_back(::openat(levels.back().get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    deep += "/" + name;
  }
  ASSERT_GT(deep.size(), std::size_t{PATH_MAX});
  const std::string root = t.root().string();
  EXPECT_EQ(make_absolute(root + "/l" + deep + "/missing/../x").string(), root + "/a" + deep + "/x");
  EXPECT_EQ(make_absolute(root + "/a" + deep + "/../..").string(),
            root + "/a" + deep.substr(0, deep.size() - 2 * (name.size() + 1)));
  // Taken apart from the bottom: the tree's own removal goes by path, which is too long here.
  levels.pop_back();
  while (!levels.empty()) {
    ::unlinkat(levels.back().get(), name.c_str(), AT_REMOVEDIR);
    levels.pop_back();
  }
}

TEST(PathStartsWith, ComparesWholeComponents) {
  EXPECT_TRUE(path_starts_with("/p/a/b", "/p/a"));
  EXPECT_TRUE(path_starts_with("/p/a", "/p/a"));
  EXPECT_TRUE(path_starts_with("/p/a/", "/p/a"));
  EXPECT_TRUE(path_starts_with("/p/a", "/p/a/"));
  EXPECT_FALSE(path_starts_with("/p/ab", "/p/a"));
  EXPECT_FALSE(path_starts_with("/p", "/p/a"));
  EXPECT_TRUE(path_starts_with("/p", "/"));
  EXPECT_FALSE(path_starts_with("p/a", "/p"));
  EXPECT_EQ(path_rest("/p/a/b/c", "/p/a"), fs::path("b/c"));
  EXPECT_EQ(path_rest("/p/a/", "/p/a"), fs::path());
}

}  // namespace
}  // namespace zu::core

