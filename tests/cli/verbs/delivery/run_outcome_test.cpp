// The outcome lines of a finished run and the rewriting of project folders in its reasons.

#include <gtest/gtest.h>

#include "cli/verbs/delivery/run_outcome.hpp"

namespace zu::cli {
namespace {

// Checks how aliases made from folders shorten absolute paths inside failure reasons, and how
// those reasons end up in the printed outcome of a run. The first test goes the whole way, from
// three folders to finished lines; the other two pass aliases straight to rewrite_reason, once
// built and once written by hand.
TEST(RunOutcome, Lines) {
  const auto aliases = run_folder_aliases("/p", "/p/.zu/cache", "/p");
  // The third folder equals the first, so three arguments leave two aliases.
  ASSERT_EQ(aliases.size(), 2u);
  EXPECT_EQ(aliases[1].shown, ".zu/cache");
  struct Case {
    OutcomeFacts outcome;
    std::optional<std::string> stand_in;
    std::vector<std::string> lines;
  };
  // Usd{1234567} prints as $1.23, so the integer counts millionths and the text keeps two
  // decimals.
  const std::vector<Case> cases = {
      {{true, false, core::Usd{0}, {}, {}}, std::nullopt,
       {"run       runs/wf/1", "result    ok   spent $0.00"}},
      {{false, true, core::Usd{1234567}, {}, {}}, "-",
       {"run       runs/wf/1", "stand-in  -", "result    incomplete   spent $1.23"}},
      {{false, false, core::Usd{0}, {{"a", std::nullopt}, {"b", "cannot read /p/.zu/cache/files/x and /p/in.png"}},
        "out of money at /p/"},
       std::nullopt,
       {"run       runs/wf/1", "result    failed   spent $0.00", "failed    a: no reason recorded",
        "failed    b: cannot read .zu/cache/files/x and in.png", "stopped   out of money at "}},
  };
  for (const auto& c : cases) EXPECT_EQ(print_run_outcome("runs/wf/1", c.stand_in, c.outcome, aliases), c.lines);
}

TEST(RunOutcome, AliasesLeaveOutTheProjectItselfAndKeepOthers) {
  const auto aliases = run_folder_aliases("/p/sub", "/p/sub/", "/p");
  // "/p/sub" and "/p/sub/" count as one folder despite the trailing slash.
  ASSERT_EQ(aliases.size(), 2u);
  EXPECT_EQ(aliases[1].folder, "/p");
  EXPECT_EQ(aliases[1].shown, "..");
  EXPECT_EQ(rewrite_reason("x /p/sub/y", aliases), "x y");
}

TEST(RunOutcome, OnlyWholePathsAreRewritten) {
  // The second folder lies inside the first; the longer match must win, giving work/a/b and not
  // .zu/cache/work/a/b.
  const std::vector<FolderAlias> aliases = {{"/home/u/proj/", "."}, {"/home/u/proj/.zu/cache/work", "work"}};
  struct Case {
    const char* in;
    const char* out;
  };
  // A match needs a boundary on both sides: project2, proj.x and x/home stay untouched, while a
  // full stop ending the text is kept after the alias, giving "..".
  const Case cases[] = {
      {"open /home/u/proj/in.png", "open in.png"},
      {"open /home/u/project2/x", "open /home/u/project2/x"},
      {"in /home/u/proj/.zu/cache/work/a/b failed", "in work/a/b failed"},
      {"at /home/u/proj.", "at .."},
      {"at /home/u/proj.x", "at /home/u/proj.x"},
      {"x/home/u/proj/a", "x/home/u/proj/a"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_reason(c.in, aliases), c.out) << c.in;
}

}  // namespace
}  // namespace zu::cli
