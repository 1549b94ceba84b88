/*
 * Pins the text functions that shorten paths for display: joining, making relative, and replacing
 * known folders inside a message. They are given plain strings, and no files are created.
 * resolve_work_paths brings the last two together, since it shows each folder relative to the root
 * and puts that text into the message.
 */
#include <gtest/gtest.h>

#include "runtime/paths/work_paths.hpp"

namespace zu::runtime {
namespace {

TEST(JoinPathText, OneSlashBetweenAtMost) {
  EXPECT_EQ(join_path_text("", "a.png"), "a.png");
  EXPECT_EQ(join_path_text("runs/x/", "a.png"), "runs/x/a.png");
  EXPECT_EQ(join_path_text("runs/x", "outputs/a.png"), "runs/x/outputs/a.png");
}

// Components are compared, so a closing slash or a "." inside does not matter. From /home/p to
// /x/y only the root is shared, which gives two steps up and then x/y.
TEST(RelativePath, CommonPartAndNoCommonPart) {
  struct Case {
    const char* target;
    const char* base;
    const char* expected;
  };
  const Case cases[] = {
      {"/p/cache/work", "/p", "cache/work"},
      {"/p", "/p/cache/work", "../.."},
      {"/p/a", "/p/a", "."},
      {"/p/a/", "/p/a", "."},
      {"/x/y", "/home/p", "../../x/y"},
      {"a/b", "/p", "b"},        // different roots: the last component alone
      {"", "/p", "."},
      {"/", "a", "/"},
      {"x/..", "/p", ".."},       // the parent component stays
      {"/p/./a", "/p", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(relative_path(c.target, c.base), c.expected) << c.target << " from " << c.base;
}

TEST(ReplaceFolderPaths, WholePathsOnly) {
  struct Case {
    const char* message;
    const char* expected;
  };
  // The closing slash of the folder is not required in the message, so "/home/u/proj" alone
  // becomes ".". With more path behind it, the display "." and the separator both go, leaving
  // "in.png" and not "./in.png".
  std::vector<FolderDisplay> root{{"/home/u/proj/", "."}};
  const Case cases[] = {
      {"cannot read /home/u/proj/in.png", "cannot read in.png"},
      {"cannot read /home/u/project2/x", "cannot read /home/u/project2/x"},
      {"/home/u/proj", "."},
      {"in /home/u/proj.", "in .."},                        // a full stop ends the path
      {"in /home/u/proj.png", "in /home/u/proj.png"},       // a dot before a letter does not
      {"x/home/u/proj/a", "x/home/u/proj/a"},               // preceded by a letter
      {"(/home/u/proj/a) and /home/u/proj\\b", "(a) and b"},
      {"é/home/u/proj/a", "é/home/u/proj/a"},               // a Unicode letter before it
      {"/home/u/proj_x /home/u/proj-y /home/u/proj~", "/home/u/proj_x /home/u/proj-y /home/u/proj~"},
      {"nothing here", "nothing here"},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_folder_paths(c.message, root), c.expected) << c.message;
}

TEST(ReplaceFolderPaths, LongestFolderFirstAndSeparatorsAfterOtherDisplays) {
  // The shorter folder is listed first on purpose: if /p were replaced first, the result would
  // start with .zu/cache/work instead of work.
  std::vector<FolderDisplay> pairs{{"/p", "."}, {"/p/.zu/cache/work", "work"}};
  EXPECT_EQ(replace_folder_paths("at /p/.zu/cache/work/run-1/out.png and /p/in.png", pairs),
            "at work/run-1/out.png and in.png");
  // After a display other than ".", the separator is kept and written as a slash, even where the
  // message had a backslash.
  EXPECT_EQ(replace_folder_paths("at /p/.zu/cache/work\\x", pairs), "at work/x");
  // A folder text made only of separators is skipped.
  EXPECT_EQ(replace_folder_paths("a / b", {{"//", "root"}}), "a / b");
}

TEST(ResolveWorkPaths, RootAsDotOthersRelative) {
  std::vector<std::filesystem::path> folders{"/p/.zu/cache/work", "/w"};
  // Seen from /p, the folder /w is ../w, so c.txt becomes ../w/c.txt, while b.txt lies in the root
  // and loses its folder.
  EXPECT_EQ(resolve_work_paths("/p", folders, "/p/.zu/cache/work/r/a.txt, /p/b.txt, /w/c.txt"),
            ".zu/cache/work/r/a.txt, b.txt, ../w/c.txt");
}

}  // namespace
}  // namespace zu::runtime
