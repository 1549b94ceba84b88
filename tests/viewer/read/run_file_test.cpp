/*
 * Exercises opening, resolving and reading a file by a path relative to a run folder. Each test
 * builds its own run on disk with RunBuilder, then compares the error text or the bytes with what
 * is expected. Refusals must stay distinguishable from a file that is simply missing.
 */
#include "viewer/read/run_file.hpp"

#include <gtest/gtest.h>

#include "run_builder.hpp"

namespace zu::viewer {
namespace {

using testing::RunBuilder;

TEST(RunFile, RefusesEverythingButAPlainRegularFileInside) {
  RunBuilder run;
  run.write("files/a/out.png", "png");
  run.write("plain.txt", "text");
  run.link("first", run.folder() / "plain.txt");
  run.folder_at("real");
  run.write("real/inner.txt", "x");
  run.link("files/linked", run.folder() / "real");
  // Opening a FIFO for reading normally waits for a writer, so this case would hang if the refusal
  // came too late.
  run.fifo("pipe");
  // Lands beside the run folder, so the `../outside.txt` case names a file that exists and cannot
  // fail merely as missing.
  run.write("../outside.txt", "secret");
  struct Case {
    std::string_view relative;
    std::optional<std::string_view> refusal;  // none: opens
  } cases[] = {
      {"plain.txt", std::nullopt},
      {"files/a/out.png", std::nullopt},
      {"files//a/out.png", std::nullopt},
      {"first", kSymlinkRefused},
      {"files/linked/inner.txt", kSymlinkRefused},
      {"../outside.txt", kOutsideRun},
      {"./plain.txt", kOutsideRun},
      {"/etc/passwd", kOutsideRun},
      {"files", kOutsideRun},
      {"", kOutsideRun},
      {"pipe", kOutsideRun},
  };
  for (const Case& c : cases) {
    auto file = open_run_file(run.folder(), c.relative);
    if (!c.refusal) {
      // The streamed text is evaluated only on failure, so error() is not touched for a file that
      // opened.
      EXPECT_TRUE(file.has_value()) << c.relative << ": " << file.error().text();
      continue;
    }
    ASSERT_FALSE(file.has_value()) << c.relative;
    EXPECT_EQ(file.error().text(), *c.refusal) << c.relative;
    EXPECT_TRUE(is_refusal(file.error()));
    EXPECT_FALSE(file.error().not_found()) << "a refusal must not read as a missing file";
  }
}

TEST(RunFile, MissingFileIsTheSystemsNotFound) {
  RunBuilder run;
  auto file = open_run_file(run.folder(), "events.jsonl");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().not_found());
}

TEST(RunFile, FolderNamedThroughALinkOrRelativelyFindsNothingInside) {
  RunBuilder run;
  run.write("plan.json", "{}");
  std::filesystem::create_symlink(run.folder(), run.scratch() / "alias");
  auto through_link = open_run_file(run.scratch() / "alias", "plan.json");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().text(), kOutsideRun);
  auto here = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back before the assertions,
  // which may return early.
  std::filesystem::current_path(run.scratch());
  auto relative = open_run_file("run", "plan.json");
  std::filesystem::current_path(here);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(), kOutsideRun);
}

TEST(RunFile, ResolveGivesTheJoinedPathAndReadGivesTheBytes) {
  RunBuilder run;
  run.write("files/a/out.png", "png!");
  auto path = resolve_run_file(run.folder(), "files/a/out.png");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, run.folder() / "files/a/out.png");
  auto bytes = read_run_file(run.folder(), "files/a/out.png");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "png!");
}

}  // namespace
}  // namespace zu::viewer
