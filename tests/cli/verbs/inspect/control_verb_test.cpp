// The choice of the run a control verb acts on, and the text form of its result.

#include <gtest/gtest.h>

#include "cli/verbs/inspect/control_verb.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;

// Checks how a control verb turns its run argument into a folder or an error result, and how a
// result is printed. Selection depends on the current directory, so InFolder enters a scratch
// project and its destructor goes back; the old path is stored by the member initializer, before
// the constructor body changes directory. ControlTarget holds either a path or a ready
// ControlResult, and the tests check which one before reading it.
struct InFolder {
  fs::path before = fs::current_path();
  explicit InFolder(const fs::path& p) { fs::current_path(p); }
  ~InFolder() { fs::current_path(before); }
};

TEST(ControlTarget, Selection) {
  testing::ScratchDir dir("zu-control");
  testing::put_file(dir / "ve.veve", "zu: project/v1\n");
  fs::create_directories(dir / "runs/wf/2026-01-01-1");
  fs::create_directories(dir / "other/best");
  // Declared after dir, so it is destroyed first and the process leaves the folder before dir
  // goes.
  InFolder here(dir.path());
  struct Case {
    const char* run;
    std::optional<fs::path> folder;  // none: an error result with `code`
    const char* code;
  };
  // Only the bare workflow ID is refused, even though runs/wf holds a single run that could have
  // been meant. Everything else becomes a path under the current folder, whether or not it exists.
  const Case cases[] = {
      {"wf", std::nullopt, "invalid_target"},
      {"runs/wf/2026-01-01-1", dir / "runs/wf/2026-01-01-1", ""},
      {"other/best", dir / "other/best", ""},           // a folder, and no named run of that name
      {"no/such/folder", dir / "no/such/folder", ""},   // the client reports it is not a run folder
      {"wf/other", dir / "wf/other", ""},               // no named run: taken as a path
  };
  for (const auto& c : cases) {
    const ControlTarget target = select_control_target(c.run, "cancel", std::nullopt);
    if (c.folder) {
      ASSERT_TRUE(std::holds_alternative<fs::path>(target)) << c.run;
      EXPECT_EQ(std::get<fs::path>(target), *c.folder);
    } else {
      ASSERT_TRUE(std::holds_alternative<runtime::ControlResult>(target)) << c.run;
      const auto& result = std::get<runtime::ControlResult>(target);
      EXPECT_EQ(result.code, std::string(c.code)) << c.run;
      // The verb passed in comes back as the result's operation.
      EXPECT_EQ(result.operation, "cancel");
      EXPECT_EQ(result.message, std::string("control requires an explicit run folder or exact WORKFLOW_ID/NAME; bare "
                                            "workflow IDs do not select a run"));
      EXPECT_EQ(runtime::control_result_exit_class(result), 2);
    }
  }
}

TEST(ControlTarget, AnExpiredDeadlineIsAWaitTimeout) {
  testing::ScratchDir dir("zu-control");
  testing::put_file(dir / "ve.veve", "zu: project/v1\n");
  fs::create_directories(dir / "runs/wf");
  InFolder here(dir.path());
  // The deadline passed five seconds ago, so the lookup has no time left from the start.
  const LookupDeadline past{std::chrono::steady_clock::now() - std::chrono::seconds(5), std::chrono::seconds(1)};
  // wf/best has the form WORKFLOW_ID/NAME. With time left, a name without a run would be taken as
  // a path, as in the test above; here the expired deadline gives an error instead.
  const ControlTarget target = select_control_target("wf/best", "inspect", past);
  ASSERT_TRUE(std::holds_alternative<runtime::ControlResult>(target));
  const auto& result = std::get<runtime::ControlResult>(target);
  EXPECT_EQ(result.code, std::string("wait_timeout"));
  EXPECT_EQ(result.message, std::string("the run selector cannot be resolved uniquely; use an absolute run folder path"));
}

TEST(ControlResultText, Lines) {
  // A new result has no invocation, message or availability, so one line is printed with "unknown"
  // in the gaps.
  runtime::ControlResult r = runtime::new_control_result("cancel");
  EXPECT_EQ(control_result_lines(r),
            (std::vector<std::string>{"inspected  invocation unknown; state unknown; cleanup unknown"}));
  r.invocation_id = "inv-1";
  r.message = "the owner answered";
  // Setting availability is what adds the control line; the message gets its own line before it.
  r.availability = "available";
  EXPECT_EQ(control_result_lines(r),
            (std::vector<std::string>{"inspected  invocation inv-1; state unknown; cleanup unknown", "the owner answered",
                                      "control available; can_cancel false"}));
  r.can_cancel = true;
  EXPECT_EQ(control_result_lines(r).back(), "control available; can_cancel true");
}

}  // namespace
}  // namespace zu::cli
