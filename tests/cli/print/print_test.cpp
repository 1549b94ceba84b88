// The printing conventions: one write per line or document, the label column, paths for display.

#include <gtest/gtest.h>

#include "../child_run.hpp"
#include "cli/print/invoker.hpp"
#include "cli/print/print.hpp"

namespace zu::cli {
namespace {

using zu::testing::run_in_child;

// Pins the exact text of the printing helpers. Printing runs in a child whose two output streams
// are captured, and so does the choice of invoker, because the first value stored holds for the
// rest of a process and would reach later tests. Invoker parsing, label rows and display paths are
// compared directly. Paths are checked first against a table of expected texts, then by comparing
// PathDisplay with its by_components and with display_path over pairs of bases and paths.
TEST(Print, JsonAndLinesOnStandardOutput) {
  auto run = run_in_child([] {
    core::JsonObject object;
    object.insert({"b", core::JsonValue(1)});
    object.insert({"a", core::JsonValue(core::JsonList{core::JsonValue(true)})});
    print_json(core::JsonValue(core::JsonObject{}));
    print_json(core::JsonValue(std::move(object)));
    print_line("");
    print_line("done");
    return 0;
  });
  EXPECT_EQ(run.out, "{}\n{\n \"a\": [\n  true\n ],\n \"b\": 1\n}\n\ndone\n");
  EXPECT_EQ(run.err, "");
}

TEST(Print, ErrorsNameTheProgramAsTheInvokerDoes) {
  auto run = run_in_child([] {
    // Nothing is stored yet, so this line gets the default program name, while the same call after
    // the stores gets the Python spelling.
    print_error("before");
    set_current_invoker(Invoker::Python);
    set_current_invoker(Invoker::Velto);  // the first store holds
    print_error("after");
    write_stderr("note: as it stands\n");
    return 0;
  });
  EXPECT_EQ(run.err, "zezuv-ud: before\npython -m velto.zu: after\nnote: as it stands\n");
  EXPECT_EQ(run.out, "");
}

TEST(Invoker, ParsedExactly) {
  // An absent value and an empty one both mean the default. Anything else must match exactly, so a
  // capital letter or a blank at either end is an error.
  EXPECT_EQ(parse_invoker(std::nullopt), Invoker::ZezuvUd);
  EXPECT_EQ(parse_invoker(""), Invoker::ZezuvUd);
  EXPECT_EQ(parse_invoker("zezuv-ud"), Invoker::ZezuvUd);
  EXPECT_EQ(parse_invoker("velto"), Invoker::Velto);
  EXPECT_EQ(parse_invoker("python"), Invoker::Python);
  for (auto bad : {"Velto", " python", "python ", "PYTHON"})
    EXPECT_EQ(parse_invoker(bad).error(), "VELTO_ZU_INVOKER must be one of zezuv-ud, velto, python") << bad;
  EXPECT_EQ(program_name(Invoker::Velto), "velto zu");
  EXPECT_EQ(program_name(Invoker::Python), "python -m velto.zu");
}

TEST(Print, LabelRows) {
  // The label is padded to ten columns: run has three letters and gets seven blanks. A label of
  // ten or more is neither cut nor set apart, so invocation runs straight into x.
  EXPECT_EQ(format_label_row("run", "runs/a"), "run       runs/a");
  EXPECT_EQ(format_label_row("", "x"), "          x");
  EXPECT_EQ(format_label_row("invocation", "x"), "invocationx");
  EXPECT_EQ(format_label_row("longer-label", "x"), "longer-labelx");
}

TEST(Print, DisplayPath) {
  struct Case {
    std::string path, base, shown;
  };
  // Where the path lies outside the base, each base component left behind costs one "..":
  // /usr/lib/x shares only the root with /home/a/proj, so three are needed. A relative path that
  // does not start with the base's components is shown as written, and bytes that are not UTF-8
  // become U+FFFD.
  const Case cases[] = {
      {"/home/a/proj", "/home/a/proj", "."},
      {"/home/a/proj/", "/home/a/proj", "."},
      {"/home/a/proj/file.txt", "/home/a/proj", "file.txt"},
      {"/home/a/proj/runs/x", "/home/a/proj", "runs/x"},
      {"/home/a", "/home/a/proj", ".."},
      {"/home/a/other", "/home/a/proj", "../other"},
      {"/usr/lib/x", "/home/a/proj", "../../../usr/lib/x"},
      {"runs/x", "/home/a/proj", "runs/x"},
      {"./runs/x", "runs", "./runs/x"},
      {"runs/./x", "runs", "x"},
      {"/home/a/proj/\xff", "/home/a/proj", "\xEF\xBF\xBD"},
      {"a\xff/b", "/x", "a\xEF\xBF\xBD/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(display_path(c.path, c.base), c.shown) << c.path << " from " << c.base;
}

// The cut at a plainly written base's text shows what the comparison of components shows, on paths
// written plainly and on every way of writing one that is not.
TEST(Print, PathDisplayCutsAPlainBaseAsItsComponentsDo) {
  // /home/a/pr is a prefix of /home/a/proj as text but not as a folder. A cut that ignored
  // component borders would show /home/a/proj as "oj".
  const char* bases[] = {"/home/a/proj", "/home/a/proj/", "/home//a/proj", "/home/./a/proj", "/", "/h\xff/p",
                         "/home/a/../proj", "home/a/proj", "/home/a/pr"};
  const char* paths[] = {
      "/home/a/proj",          "/home/a/proj/",          "/home/a/proj/runs/x",   "/home/a/proj/runs/x/",
      "/home/a/proj//runs/x",  "/home/a/proj/./runs/x",  "/home/a/proj/runs/./x", "/home/a/proj/runs/../x",
      "/home/a/proj/..",       "/home/a/proj/\xff/x",   "/home/a/projects/x",    "/home/a/pro",
      "/home/a/proj/.hidden",  "/home/a/proj/a b/c",     "/home/a/projx",         "/home//a/proj/runs",
      "/home/./a/proj/runs",   "/h\xff/p/x",            "home/a/proj/x",         "/usr/x",
      "/home/a/proj/runs/..x", "/home/a/proj/.../x",     "/home/a/../proj/x",     "/home/a/pr/oj",
  };
  for (const char* base : bases) {
    const PathDisplay shown{std::filesystem::path(base)};
    for (const char* path : paths) {
      EXPECT_EQ(shown(path), shown.by_components(path)) << path << " from " << base;
      EXPECT_EQ(shown(path), display_path(path, base)) << path << " from " << base;
    }
  }
  // The loop only proves that the ways agree, so these two lines fix the result itself. The ".."
  // stays as written; folding runs/.. away could name another file if runs were a link.
  EXPECT_EQ(PathDisplay("/home/a/proj")("/home/a/proj/runs/x"), "runs/x");
  EXPECT_EQ(PathDisplay("/home/a/proj")("/home/a/proj/runs/../x"), "runs/../x");
}

}  // namespace
}  // namespace zu::cli
