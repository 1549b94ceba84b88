// The provider report: key sources, the environment-only fallback, base URL problems and route rows
// with their availability, over the real registry on a setup that sends nothing.

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/verbs/doctor/provider_report.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

// Builds the provider report for a scratch project and a map used as the environment, then checks
// its rows by their leading label. with_label does the picking: the space it adds after the label
// keeps "key" rows, one per provider key, apart from "keys" rows, which carry problems. The tests
// move from key sources through a malformed .env and a bad base URL to the route rows, and end
// with a route table that makes the whole report fail.
std::vector<std::string> with_label(const std::vector<std::string>& rows, std::string_view label) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    if (r.starts_with(std::string(label) + " ")) out.push_back(r);
  return out;
}

// Starts from the default project and changes only the root, so .env and relative route tables are
// looked for in the scratch folder.
core::Project project_at(const std::filesystem::path& root) {
  core::Project p = core::default_project();
  p.root = root;
  return p;
}

TEST(ProviderReport, KeySourcesAndFallback) {
  struct Case {
    const char* name;
    const char* dotenv;  // null: no .env file
    std::vector<std::pair<std::string_view, std::string_view>> env;
    std::vector<std::string> keys_rows;
    std::vector<std::string> key_rows;
  };
  auto row = [](std::string v) { return "key       " + v; };
  // In the second case both keys are in both places. OPENAI_API_KEY is taken from the environment,
  // but FAL_KEY holds only spaces there, so the .env value counts and the row says so.
  const std::vector<Case> cases = {
      {"environment only", nullptr, {{"OPENAI_API_KEY", "sk-a"}}, {},
       {row("NQ_API_KEY missing"), row("OPENAI_API_KEY present (environment)"), row("OPENROUTER_API_KEY missing"),
        row("FAL_KEY missing"), row("TRIPO_API_KEY missing"), row("ELEVENLABS_API_KEY missing")}},
      {"environment wins, blank falls through", "OPENAI_API_KEY=from-file\nFAL_KEY=f\n",
       {{"OPENAI_API_KEY", "sk-env"}, {"FAL_KEY", "  "}}, {},
       {row("NQ_API_KEY missing"), row("OPENAI_API_KEY present (environment)"), row("OPENROUTER_API_KEY missing"),
        row("FAL_KEY present (.env)"), row("TRIPO_API_KEY missing"), row("ELEVENLABS_API_KEY missing")}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a .env written by one can't reach the next.
    testing::ScratchDir dir("zu-report");
    if (c.dotenv) testing::put_file(dir / ".env", c.dotenv);
    core::MapEnvironment env;
    for (auto [k, v] : c.env) env.set(std::string(k), std::string(v));
    auto report = keys_report(project_at(dir.path()), env);
    ASSERT_TRUE(report) << c.name << ": " << report.error().message;
    EXPECT_EQ(with_label(report->rows, "keys"), c.keys_rows) << c.name;
    EXPECT_EQ(with_label(report->rows, "key"), c.key_rows) << c.name;
    EXPECT_FALSE(report->problem) << c.name;
  }
}

TEST(ProviderReport, MalformedDotenvIsOneRowAndKeysComeFromTheEnvironment) {
  testing::ScratchDir dir("zu-report");
  testing::put_file(dir / ".env", "OPENAI_API_KEY=x\nOPENAI_API_KEY=y\n");
  core::MapEnvironment env{{"TRIPO_API_KEY", "t"}};
  auto report = keys_report(project_at(dir.path()), env);
  ASSERT_TRUE(report) << report.error().message;
  const auto problems = with_label(report->rows, "keys");
  // A duplicate key gives one problem row, not a failed report; the key rows still follow it.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "keys      .env contains duplicate key: OPENAI_API_KEY");
  EXPECT_TRUE(report->problem);
  const auto keys = with_label(report->rows, "key");
  ASSERT_EQ(keys.size(), 6u);
  // The file names this key twice, yet it reads as missing: nothing is taken from a .env that
  // doesn't parse.
  EXPECT_EQ(keys[1], "key       OPENAI_API_KEY missing");
  EXPECT_EQ(keys[4], "key       TRIPO_API_KEY present (environment)");
}

TEST(ProviderReport, BadBaseUrlIsARow) {
  testing::ScratchDir dir("zu-report");
  core::MapEnvironment env{{"OPENAI_BASE_URL", "ftp://example.test/"}};
  // The ftp scheme is reported as a row, so the report itself must still succeed.
  auto report = keys_report(project_at(dir.path()), env);
  ASSERT_TRUE(report);
  const auto problems = with_label(report->rows, "keys");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("keys      OPENAI_BASE_URL")) << problems[0];
}

TEST(ProviderReport, RoutesAreSortedAndSayWhatServes) {
  testing::ScratchDir dir("zu-report");
  core::MapEnvironment env{{"OPENAI_API_KEY", "sk-a"}};
  auto report = keys_report(project_at(dir.path()), env);
  ASSERT_TRUE(report);
  const auto routes = with_label(report->rows, "route");
  // Without this check an empty list would pass the sort test, and back() below would be
  // undefined.
  ASSERT_FALSE(routes.empty());
  EXPECT_TRUE(std::is_sorted(routes.begin(), routes.end()));
  // The rows come after every key row.
  EXPECT_EQ(report->rows.back(), routes.back());
  // Each flag needs just one matching route, so the test doesn't depend on how many routes the
  // registry lists.
  bool openai_servable = false, fal_no_key = false, codex_missing = false;
  for (const auto& r : routes) {
    if (r.find("@openai servable") != std::string::npos) openai_servable = true;
    if (r.find("@fal no key (FAL_KEY)") != std::string::npos) fal_no_key = true;
    if (r.find("@codex not installed (codex)") != std::string::npos) codex_missing = true;
    // Codex routes depend on an installed program, so they must not be reported as lacking a key.
    EXPECT_EQ(r.find("@codex no key"), std::string::npos) << r;
  }
  EXPECT_TRUE(openai_servable);
  EXPECT_TRUE(fal_no_key);
  EXPECT_TRUE(codex_missing);
}

TEST(ProviderReport, AnUnreadableRouteTableEndsTheReport) {
  testing::ScratchDir dir("zu-report");
  core::Project project = project_at(dir.path());
  // No such file is created in the scratch folder. Unlike a bad .env or base URL, this gives an
  // error and no rows.
  project.route_tables = {"missing-routes.yaml"};
  core::MapEnvironment env;
  EXPECT_FALSE(keys_report(project, env));
}

}  // namespace
}  // namespace zu::cli
