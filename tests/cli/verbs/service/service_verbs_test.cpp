// The service verbs' own logic: the log's tail, the attempt line a failed background child leaves,
// every branch of the background launcher driven by small sh children, the attempt line of a failing
// child start, and the view verb's sources.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../child_run.hpp"
#include "cli/engine/browser.hpp"
#include "cli/verbs/service/service_verbs.hpp"
#include "cli/verbs/service/start_verb.hpp"
#include "cli/verbs/view/view_verb.hpp"
#include "core/util/child_groups.hpp"
#include "providers/codex/codex_process.hpp"
#include "providers/keys/provider_table.hpp"
#include "scratch_dir.hpp"
#include "viewer/service/local_project.hpp"

namespace zu::cli {
namespace {

using zu::testing::run_in_child;

// Reads in binary so line endings compare exactly. A file that cannot be opened gives an empty
// string rather than an exception, so a missing file shows up as a failed comparison in the
// caller.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held; the parent folder must already exist, because the stream does
// not create it.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A child that keeps one provider's variable holds its key or can be sent to a host of the user's
// choosing with it; every list of scrubbed names must cover the whole provider table.
TEST(ScrubbedEnvironments, EachHoldsEveryVariableOfTheProviderTable) {
  // Copied into strings so that all three lists have the same type and one loop can walk them
  // through pointers.
  const std::vector<std::string> codex(providers::kCodexScrubbed.begin(), providers::kCodexScrubbed.end());
  const std::vector<std::pair<std::string_view, const std::vector<std::string>*>> lists = {
      {"codex", &codex}, {"browser", &browser_hidden_variables()}, {"service", &service_hidden_variables()}};
  for (providers::KeySlot slot = 0; slot < providers::kKeySlotCount; ++slot) {
    std::vector<std::string_view> names = {providers::key_variable_name(slot)};
    // A slot may have no base URL variable. Its empty name is left out, since no list should have
    // to contain an empty string.
    if (!providers::base_url_variable(slot).empty()) names.push_back(providers::base_url_variable(slot));
    for (const auto& [child, list] : lists)
      for (std::string_view name : names)
        EXPECT_NE(std::find(list->begin(), list->end(), name), list->end()) << child << " keeps " << name;
  }
  // What Codex really gets, not only the list it is built from.
  for (const providers::ProviderRow& row : providers::kProviderTable) ::setenv(std::string(row.key_variable).c_str(), "k", 1);
  // The key variables are set just before this call and removed right after it, so the request
  // must be built in between for its environment to show whether they were dropped.
  const core::SpawnRequest request = providers::codex_command("/bin/true", {}, "/");
  for (const providers::ProviderRow& row : providers::kProviderTable) ::unsetenv(std::string(row.key_variable).c_str());
  ASSERT_TRUE(request.env);
  // The equals sign is part of the prefix, so a longer variable name that merely begins with a
  // key's name does not count as a leak.
  for (const std::string& entry : *request.env)
    for (const providers::ProviderRow& row : providers::kProviderTable)
      EXPECT_FALSE(entry.starts_with(std::string(row.key_variable) + "=")) << entry;
}

TEST(LogTail, LinesFromTheEndOfTheWindow) {
  // `cut` says that the window starts somewhere inside the log, so its first line may be only the
  // end of a longer one.
  struct Case {
    std::string window;
    bool cut;
    std::size_t lines;
    std::vector<std::string> expected;
  };
  // Each invalid byte gets its own replacement: \xff\xfe becomes two U+FFFD characters, not one.
  // An empty window gives no lines at all, not a single empty one.
  const std::vector<Case> cases = {
      {"a\nb\nc\n", false, 2, {"b", "c"}},                     // a final line feed adds no empty line
      {"a\nb\nc", false, 5, {"a", "b", "c"}},                  // fewer than asked: all
      {"a\r\nb\r\n", false, 5, {"a", "b"}},                    // a carriage return before a line feed goes
      {"half of a line\nwhole\n", true, 5, {"whole"}},        // a cut window drops its first line
      {"x\n\ny\n", false, 3, {"x", "", "y"}},                 // empty lines inside stay
      {"ok \xff\xfe end\n", false, 1, {"ok \xEF\xBF\xBD\xEF\xBF\xBD end"}},  // invalid UTF-8 as U+FFFD
      {"", false, 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    EXPECT_EQ(log_tail(c.window, c.cut, c.lines), c.expected);
  }
}

// Holds a log text as an open read-only descriptor, the form find_attempt_cause takes. `scratch_`
// must stay declared before `path_`, whose initializer uses it; the destructor closes the
// descriptor before the members, and with them the folder, go away.
class LogFile {
 public:
  explicit LogFile(std::string_view text) : path_(scratch_ / "service.log") {
    write_text(path_, text);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~LogFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  zu::testing::ScratchDir scratch_{"zu-attempt-log"};
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST(FindAttemptCause, TheFirstLineOfThisAttemptAfterTheOffset) {
  const std::string id = "0123456789abcdef";
  // The exact prefix a line needs to count for this attempt; the cause is what follows it.
  const std::string line = "zezuv-ud: attempt " + id + ": ";
  // This text is 61 bytes long, so the case that uses its size as the offset starts reading
  // exactly at the second attempt line.
  const std::string before = line + "an older attempt's cause\n";
  struct Case {
    std::string log;
    std::uint64_t offset;
    std::optional<std::string> cause;
  };
  // Only control bytes are dropped: the escape byte goes but the printable "[31m" after it stays.
  // A cause of 600 characters is cut to 500, and one that trims to nothing counts as no cause
  // rather than an empty one.
  const std::vector<Case> cases = {
      {line + "port 8787 is in use; choose another with --port N\n", 0,
       "port 8787 is in use; choose another with --port N"},
      {before + line + "the new one\n", before.size(), "the new one"},    // what came before the launch is not read
      {line + "first\n" + line + "second\n", 0, "first"},
      {"zezuv-ud: attempt fedcba9876543210: another attempt\n", 0, std::nullopt},
      {line + "  \t \n", 0, std::nullopt},                                 // nothing left after trimming
      {line + "with\x01 control\x1b[31m text\r\n", 0, "with control[31m text"},
      {line + std::string(600, 'x') + "\n", 0, std::string(500, 'x')},
      {"noise\n" + line + "  padded  \n", 0, "padded"},
  };
  for (const auto& c : cases) {
    // Shortens the trace, because one case's log runs to more than 600 characters.
    SCOPED_TRACE(c.log.substr(0, 80));
    LogFile log(c.log);
    EXPECT_EQ(find_attempt_cause(log.fd(), c.offset, id), c.cause);
  }
}

// A project's LocalProject in a scratch folder, for the launcher's sh children.
class ServiceProjectFolder {
 public:
  // The order matters: the project folder and its ve.veve exist before write_local_project is
  // called on that folder.
  ServiceProjectFolder() {
    std::filesystem::create_directories(scratch_ / "project");
    write_text(scratch_ / "project" / "ve.veve", "zu: project/v1\n");
    local_ = *viewer::write_local_project(scratch_ / "project", "runs");
  }
  const viewer::LocalProject& local() const { return local_; }
  // These files lie beside the project folder, not in it, so what a test child writes there does
  // not mix with the project's own files.
  std::filesystem::path file(std::string_view name) const { return scratch_ / std::string(name); }

 private:
  zu::testing::ScratchDir scratch_{"zu-launch"};
  viewer::LocalProject local_;
};

// Settings that swap the real service for a shell script. The children that exit by themselves end
// long before the ten seconds; only a test of the deadline passes a shorter wait.
StartSettings sh_child(const std::string& script, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  StartSettings settings;
  settings.command = {"/bin/sh", "-c", script};
  settings.wait = wait;
  settings.poll = std::chrono::milliseconds(10);
  // None of these children becomes ready, so no browser may be opened. A call aborts the process
  // that run_in_child started, which then fails the test's check of the status.
  settings.open_browser = [](std::string_view) { std::abort(); };
  return settings;
}

// `status` is 0 for a successful launch, 2 for a failure that left no child group registered, and
// 3 for a failure that left one behind.
struct LaunchOutcome {
  int status;
  std::string out;
  std::string err;
};

// The launcher in a child process of its own, which prints its error as the front end would.
LaunchOutcome launch(const ServiceProjectFolder& project, const StartSettings& settings, bool json = false) {
  // The registry of child groups belongs to the process, so it has to be read inside this child,
  // after the launcher returns, and reported through the exit status.
  auto run = run_in_child([&] {
    auto launched = launch_background_service(project.local(), 8787, false, json, settings);
    if (launched) return 0;
    std::fprintf(stderr, "%s\n", launched.error().message.c_str());
    // Every child of the attempt is gone: the registry holds no group of it.
    return core::child_groups().groups().empty() ? 2 : 3;
  });
  return {run.status, run.out, run.err};
}

TEST(BackgroundLauncher, EachWayAChildCanFail) {
  const std::string hint = "; inspect zezuv-ud logs";
  struct Case {
    const char* what;
    std::string script;
    std::string error;
  };
  // The shell expands the attempt variable itself, so the first script prints the id the launcher
  // gave it. Exit status 0 and death by signal 9 lead to the same message: without a matching
  // line, the way the child ended is not reported.
  const std::vector<Case> cases = {
      {"attempt line", "echo \"zezuv-ud: attempt $VELTO_ZU_SERVICE_ATTEMPT: port 8787 is in use; choose another with --port N\" >&2; exit 2",
       "ZU service could not start: port 8787 is in use; choose another with --port N"},
      {"silent exit", "exit 0", "ZU service could not start: the service exited without reporting a cause" + hint},
      {"self-kill", "kill -9 $$", "ZU service could not start: the service exited without reporting a cause" + hint},
      {"a line of another attempt", "echo 'zezuv-ud: attempt 0000000000000000: stale' >&2; exit 2",
       "ZU service could not start: the service exited without reporting a cause" + hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new project for each case keeps one case's log lines out of the next one's log.
    ServiceProjectFolder project;
    auto outcome = launch(project, sh_child(c.script));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, c.error + "\n");
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(BackgroundLauncher, AChildNeverReadyIsKilledAtTheDeadline) {
  ServiceProjectFolder project;
  const auto pidfile = project.file("pid");
  auto started = std::chrono::steady_clock::now();
  // `exec` makes sleep take over the shell's process, so the pid written to the file is that of
  // the process the launcher has to kill.
  auto outcome = launch(project, sh_child("echo $$ > '" + pidfile.string() + "'; exec sleep 600", std::chrono::milliseconds(400)));
  // Only a lower bound is checked: the launcher must not give up early, while a slow machine may
  // take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_EQ(outcome.status, 2);
  // The text names 10 seconds although this test waits 400 milliseconds, so it does not follow
  // `settings.wait`.
  EXPECT_EQ(outcome.err,
            "ZU service could not start: the service did not become ready within 10 seconds; inspect zezuv-ud logs\n");
  const pid_t pid = std::stoi(read_text(pidfile));
  // Signal 0 only asks whether the process exists. A killed child that nobody waited for would
  // still be found, so a failure here shows that it was reaped too.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

TEST(BackgroundLauncher, JsonPrintsTheStoppedDocumentWithTheCauseFirst) {
  ServiceProjectFolder project;
  auto outcome = launch(project, sh_child("echo \"zezuv-ud: attempt $VELTO_ZU_SERVICE_ATTEMPT: boom\" >&2"), true);
  EXPECT_EQ(outcome.status, 2);
  // Compared as text, so the order of the keys and the final line feed count. The instance, pid
  // and URL are null because no service is running.
  EXPECT_EQ(outcome.out, R"({"kind":"zu-service-status-v1","state":"stopped","protocol_version":1,"project_id":")" +
                             project.local().project_id +
                             R"(","instance_id":null,"pid":null,"url":null,"cause":"boom"})" + "\n");
  EXPECT_EQ(outcome.err, "ZU service could not start: boom\n");
}

TEST(BackgroundLauncher, TheChildsEnvironmentFolderAndStreams) {
  ServiceProjectFolder project;
  // The variables set below are inherited by the launcher's process. The two provider variables
  // must not reach the child, and the other two must arrive with new values.
  const auto envfile = project.file("env");
  ::setenv("NQ_API_KEY", "secret-key-value", 1);
  ::setenv("FAL_BASE_URL", "http://127.0.0.1:9/", 1);
  ::setenv("VELTO_ZU_SERVICE_ATTEMPT", "ffffffffffffffff", 1);
  ::setenv("VELTO_ZU_DISABLE_DOTENV", "0", 1);
  // `env` creates the file and `pwd` appends to it, so the folder is the last line. The `ls` shows
  // where the shell's standard input points. The script then ends without becoming ready, hence
  // the status 2 below.
  auto outcome = launch(project, sh_child("env > '" + envfile.string() + "'; pwd >> '" + envfile.string() +
                                          "'; echo to-out; echo to-err >&2; ls -l /proc/$$/fd/0 >&2"));
  ::unsetenv("NQ_API_KEY");
  ::unsetenv("FAL_BASE_URL");
  ::unsetenv("VELTO_ZU_SERVICE_ATTEMPT");
  ::unsetenv("VELTO_ZU_DISABLE_DOTENV");
  EXPECT_EQ(outcome.status, 2);
  std::vector<std::string> lines;
  std::istringstream in(read_text(envfile));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto count = [&](std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("NQ_API_KEY="), 0);
  EXPECT_EQ(count("FAL_BASE_URL="), 0);
  EXPECT_EQ(count("VELTO_ZU_DISABLE_DOTENV="), 1);
  // Together with the count above, this shows that the inherited 0 was replaced, not joined by a
  // second entry.
  EXPECT_EQ(count("VELTO_ZU_DISABLE_DOTENV=1"), 1);
  // Stops the test here if there is no entry, because the next line dereferences the result of the
  // search.
  ASSERT_EQ(count("VELTO_ZU_SERVICE_ATTEMPT="), 1);
  auto attempt = *std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("VELTO_ZU_SERVICE_ATTEMPT="); });
  // The id has 16 characters, and the next check shows that it is a new one, not the inherited
  // value.
  EXPECT_EQ(attempt.size(), std::string("VELTO_ZU_SERVICE_ATTEMPT=").size() + 16);
  EXPECT_NE(attempt, "VELTO_ZU_SERVICE_ATTEMPT=ffffffffffffffff");
  EXPECT_EQ(lines.back(), project.local().root.string());  // the child works in the canonical root
  const std::string log = read_text(project.local().service_dir / "service.log");
  // Both streams go to the same log, in the order in which they were written.
  EXPECT_NE(log.find("to-out\nto-err\n"), std::string::npos) << log;
  EXPECT_NE(log.find("/dev/null"), std::string::npos) << log;
}

TEST(BackgroundLauncher, ALogAboveOneMebibyteIsEmptiedAndOneOfExactlyThatSizeKept) {
  // 2 << 20 is 2,097,152 bytes and 1 << 20 is 1,048,576, the limit itself.
  for (std::size_t size : {std::size_t{2} << 20, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    ServiceProjectFolder project;
    const auto log = project.local().service_dir / "service.log";
    write_text(log, std::string(size, 'o'));
    ::chmod(log.c_str(), 0600);
    auto outcome = launch(project, sh_child("echo launched >&2; exit 3"));
    EXPECT_EQ(outcome.status, 2);
    const std::string text = read_text(log);
    // The comparison is strict: at exactly 1,048,576 bytes the old text stays and the child's nine
    // bytes follow it, which also shows that the log is opened for appending.
    if (size > kLogEmptiedAbove) EXPECT_EQ(text, "launched\n");
    else EXPECT_EQ(text, std::string(size, 'o') + "launched\n");
  }
}

TEST(StartAttemptLine, OnlyAWellFormedAttemptIdTurnsTheErrorIntoTheLine) {
  zu::testing::ScratchDir scratch("zu-attempt");
  write_text(scratch / "ve.veve", "zu: project/v1\n");
  struct Case {
    const char* attempt;
    std::string err;
  };
  const std::string error = "start needs a fixed port from 1 to 65535; use --standalone for an available port";
  // The id must be 16 lowercase hex digits; the refused ones are uppercase, one digit short, and
  // unset.
  const std::vector<Case> cases = {
      {"0123456789abcdef", "zezuv-ud: attempt 0123456789abcdef: " + error + "\n"},
      {"0123456789ABCDEF", "error " + error + "\n"},
      {"0123456789abcde", "error " + error + "\n"},
      {nullptr, "error " + error + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt ? c.attempt : "unset");
    // The variable is changed only in the child process, so no case affects the next one or the
    // test process.
    auto run = run_in_child([&] {
      if (c.attempt) ::setenv("VELTO_ZU_SERVICE_ATTEMPT", c.attempt, 1);
      else ::unsetenv("VELTO_ZU_SERVICE_ATTEMPT");
      StartArgs args;
      args.project = scratch.path().string();
      // Port 0 lies outside the allowed range, so the start fails with a known error.
      args.port = 0;
      auto result = start_verb(args, StartSettings{});
      // The word "error" and the status 9 come only from this branch. They tell an error handed
      // back to the caller from one that start_verb wrote as an attempt line itself, returning 2.
      if (!result) {
        std::fprintf(stderr, "error %s\n", result.error().message.c_str());
        return 9;
      }
      return static_cast<int>(*result);
    });
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.attempt && c.err.starts_with("zezuv-ud") ? 2 : 9);
  }
}

TEST(ViewDocument, TheSourcesAndTheirRefusals) {
  zu::testing::ScratchDir scratch("zu-view");
  write_text(scratch / "plan.json", R"({"kind":"zu-graph-v1","x":[1,2]})");
  // Cut off after the colon, so reading it as JSON must fail. It serves as a refusal below and, in
  // the first case, as proof that a plan beside a target is not read.
  write_text(scratch / "broken.json", R"({"kind":)");
  std::vector<PlanArgs> planned;
  ViewOps ops;
  // Stands in for the planner and records each call, so the test can check both the arguments
  // passed on and how often planning happened.
  ops.plan_for_view = [&](const PlanArgs& args) -> core::Result<core::JsonValue> {
    planned.push_back(args);
    return core::JsonValue(core::JsonObject{});
  };

  ViewArgs target;
  target.target = "wf";
  target.inputs = {"a.yaml"};
  target.routes = {"r.yaml"};
  target.arg = {"n=1"};
  target.max_usd = "2";
  target.input_flags = {"--size=3"};
  target.plan = (scratch / "broken.json").string();  // a target makes --plan irrelevant
  auto document = view_document(target, ops);
  ASSERT_TRUE(document.has_value()) << document.error().message;
  // The result has two layers: the outer one holds an error or success, the inner one a document
  // or none.
  ASSERT_TRUE(document->has_value());
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0].target, "wf");
  EXPECT_EQ(planned[0].inputs, target.inputs);
  EXPECT_EQ(planned[0].routes, target.routes);
  EXPECT_EQ(planned[0].arg, target.arg);
  EXPECT_EQ(planned[0].input_flags, target.input_flags);
  EXPECT_EQ(planned[0].max_usd, std::optional<std::string>("2"));
  // A view must not switch on any of the plan verb's own modes.
  EXPECT_FALSE(planned[0].check || planned[0].json || planned[0].expect_cached || planned[0].open ||
               planned[0].standalone);

  ViewArgs saved;
  saved.plan = (scratch / "plan.json").string();
  document = view_document(saved, ops);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(core::compact_json(**document), R"({"kind":"zu-graph-v1","x":[1,2]})");

  ViewArgs run_only;
  run_only.run = "runs/x";
  document = view_document(run_only, ops);
  ASSERT_TRUE(document.has_value());
  // A run alone is a success without a document, not an error.
  EXPECT_FALSE(document->has_value());

  struct Refusal {
    ViewArgs args;
    std::string message;
  };
  ViewArgs flags_with_run;
  // This run does not exist either, yet the expected message is about the flags, so that refusal
  // takes precedence.
  flags_with_run.run = (scratch / "missing").string();
  flags_with_run.input_flags = {"--size=3"};
  ViewArgs missing;
  missing.plan = (scratch / "missing.json").string();
  ViewArgs broken;
  broken.plan = (scratch / "broken.json").string();
  const std::vector<Refusal> refusals = {
      {flags_with_run, kFlagsNeedTarget},
      {missing, "saved plan: no such file"},
      {broken, kSavedPlanNotJson},
  };
  for (const auto& r : refusals) {
    auto refused = view_document(r.args, ops);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, r.message);
  }
  // Still one call, from the target case: neither the saved plan, the run nor any refusal reached
  // the planner.
  EXPECT_EQ(planned.size(), 1u);
}

}  // namespace
}  // namespace zu::cli
