/*
 * Finds the one run that a command line selector means and sends it a cancel or an inspect
 * request. The selector ends as either a folder or a ready error result; both then take the same
 * way out, through print_control_result and the exit class. A selector that cannot be resolved is
 * therefore reported in the same form as an answer from the run itself.
 */
#include "cli/verbs/inspect/control_verb.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "cli/print/print.hpp"
#include "cli/verbs/run_names.hpp"
#include "cli/verbs/verb_support.hpp"
#include "core/json/utf8.hpp"
#include "core/project/project_file.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

bool is_folder(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

constexpr const char* kUnresolved = "the run selector cannot be resolved uniquely; use an absolute run folder path";

// Keeps path steps such as "." and ".." from being taken for a workflow ID or a run name; "./x"
// therefore stays a path.
bool plain_name(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && core::is_utf8(part);
}

// The result as one JSON document with `json`, else its text lines.
void print_control_result(const runtime::ControlResult& result, bool json) {
  if (json) {
    print_json(runtime::serialize_control_result(result));
    return;
  }
  for (const auto& line : control_result_lines(result)) print_line(line);
}

}  // namespace

ControlTarget select_control_target(std::string_view run, std::string_view operation,
                                    const std::optional<LookupDeadline>& deadline) {
  const auto error = [&](std::string_view code, std::string_view message) -> ControlTarget {
    return runtime::write_control_result_doc(operation, code, message);
  };
  auto cwd = working_directory();
  if (!cwd) return error("invalid_target", "the current directory cannot be read");
  // An absolute run replaces the current directory in this join, so both kinds of path can be
  // handled as candidate from here on.
  const fs::path candidate = *cwd / run;
  std::optional<fs::path> named;
  const auto slash = run.find('/');
  if (slash != std::string_view::npos && run.front() != '/') {
    // With "draw/first", first is "draw" and second is "first", which may name a run. "a/b/c"
    // leaves a slash in second, so it is treated as a path and no project is read.
    const std::string_view first = run.substr(0, slash), second = run.substr(slash + 1);
    if (plain_name(first) && plain_name(second) && second.find('/') == std::string_view::npos &&
        validate_run_name(second)) {
      auto project = core::read_project_file(*cwd);
      if (!project) return error("invalid_target", "the planning project cannot be read");
      auto found = lookup_run_by_target(core::project_runs_dir(*project), first, std::string(second), deadline);
      // An expired deadline is told apart as wait_timeout, so a caller can see that time ran out
      // and not that the name was wrong.
      if (!found) {
        switch (found.error().kind) {
          case RunLookupFailure::DeadlineExpired: return error("wait_timeout", kUnresolved);
          case RunLookupFailure::AmbiguousName:
          case RunLookupFailure::MultipleSources: return error("ambiguous_target", kUnresolved);
          case RunLookupFailure::TooManyEntries: return error("invalid_target", kUnresolved);
        }
      }
      named = *found;
    }
  }
  // A folder and a named run may share one spelling. They are accepted together only if both
  // resolve to the same canonical path; a failure to resolve either counts as a mismatch, so no
  // guess is made about which run to control.
  if (is_folder(candidate)) {
    if (named) {
      std::error_code a, b;
      const fs::path x = fs::canonical(candidate, a), y = fs::canonical(*named, b);
      if (a || b || x != y)
        return error("ambiguous_target", "the target names both a folder and a named run; use an absolute run folder path");
    }
    return candidate;
  }
  if (named) return *named;
  // This comes after the folder test, so a bare word that is a folder in the current directory has
  // already been accepted.
  if (slash == std::string_view::npos && plain_name(run))
    return error("invalid_target",
                 "control requires an explicit run folder or exact WORKFLOW_ID/NAME; bare workflow IDs do not select a run");
  // What is left is a path that is not a folder, such as an absolute one that does not exist; the
  // control call gets it as it is and reports on it.
  return candidate;
}

std::vector<std::string> control_result_lines(const runtime::ControlResult& result) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{}  invocation {}; state {}; cleanup {}", result.outcome,
                              result.invocation_id.value_or("unknown"), result.recorded_state, result.cleanup));
  if (result.message) lines.push_back(*result.message);
  if (result.availability)
    lines.push_back(fmt::format("control {}; can_cancel {}", *result.availability, result.can_cancel.value_or(false)));
  return lines;
}

VerbResult cancel_verb(CancelArgs args) {
  // Taken before the lookup, so the time spent finding the run counts against the same time-out as
  // the wait for the cancel.
  const auto start = std::chrono::steady_clock::now();
  // A time-out longer than the clock can count (about 292 years) waits as long as it can count.
  constexpr std::uint64_t kMostSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max()).count();
  const std::uint64_t seconds = args.timeout.value_or(30);
  // The cap is tested before the conversion, because turning a larger number of seconds into clock
  // ticks would overflow. With a nanosecond clock the limit is 9223372036 seconds.
  const std::chrono::steady_clock::duration timeout =
      seconds >= kMostSeconds ? std::chrono::steady_clock::duration::max()
                              : std::chrono::steady_clock::duration(std::chrono::seconds(seconds));
  std::optional<LookupDeadline> deadline;
  // Without wait the lookup has no deadline, though the time-out is still passed to
  // control_cancel.
  if (args.wait) deadline = LookupDeadline{start, timeout};
  ControlTarget target = select_control_target(args.run, "cancel", deadline);
  runtime::ControlResult result;
  if (auto* ready = std::get_if<runtime::ControlResult>(&target)) {
    result = std::move(*ready);
  } else {
    result = runtime::control_cancel(std::get<fs::path>(target), args.invocation, args.wait, timeout, args.source, start);
  }
  print_control_result(result, args.json);
  return static_cast<std::uint8_t>(runtime::control_result_exit_class(result));
}

VerbResult inspect_control(std::string_view run, bool json) {
  ControlTarget target = select_control_target(run, "inspect", std::nullopt);
  runtime::ControlResult result;
  if (auto* ready = std::get_if<runtime::ControlResult>(&target)) {
    result = std::move(*ready);
  } else {
    result = runtime::control_inspect(std::get<fs::path>(target));
  }
  print_control_result(result, json);
  return static_cast<std::uint8_t>(runtime::control_result_exit_class(result));
}

}  // namespace zu::cli
