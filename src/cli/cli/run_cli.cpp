/*
 * Takes the process arguments to an exit status. The invoker is read from the environment and the
 * input flags are set apart, then the rest is parsed into a verb, which runs on a thread with a
 * stack size of its own. The verb waits in a shared slot, so the calling thread can still take and
 * run it when that thread does not start. Once it has ended, the exit files are removed and its
 * outcome becomes the status: the verb's own, 2 for a reported error, or 101 when it threw.
 */
#include "cli/cli/run_cli.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "cli/cli/input_flags.hpp"
#include "cli/cli/records.hpp"
#include "cli/interrupt/interrupt.hpp"
#include "cli/print/print.hpp"
#include "core/text/text.hpp"
#include "core/util/child_groups.hpp"
#include "core/util/exit_files.hpp"
#include "core/util/named_thread.hpp"
#include "core/util/spawn.hpp"
#include "providers/codex/codex_children.hpp"

namespace zu::cli {

namespace {

// The verb and its flags, taken exactly once by whichever thread runs the verb.
struct VerbSlot {
  std::mutex mutex;
  std::optional<std::pair<Verb, InputFlags>> pair;

  std::optional<std::pair<Verb, InputFlags>> take() {
    std::lock_guard lock(mutex);
    // Empties the slot under the lock, so a second caller gets nullopt and the verb cannot run
    // twice.
    return std::exchange(pair, std::nullopt);
  }
};

// The slot was empty or no thread ran: the one outcome that makes run_cli try the verb on its own
// thread.
struct NotRun {};
// A verb that unwound instead of returning: an internal defect.
struct Abnormal {
  std::string what;
};
using VerbOutcome = std::variant<NotRun, VerbResult, Abnormal>;

VerbOutcome run_verb(VerbSlot& slot, const VerbHandlers& handlers) {
  auto pair = slot.take();
  if (!pair) return NotRun{};
  // A throw becomes a value here, so it can cross from the verb's thread to run_cli, which prints
  // it after the exit files are gone.
  try {
    return dispatch_verb(std::move(pair->first), std::move(pair->second), handlers);
  } catch (const std::exception& e) {
    return Abnormal{e.what()};
  } catch (...) {
    return Abnormal{"unknown failure"};
  }
}

// A variable set to nothing gives an empty view, not nullopt; the view points into the environment
// and copies nothing.
std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::expected<Cli, ParseStop> parse_cli(const std::vector<std::string>& parser_args, Invoker invoker) {
  auto tree = CommandTree::build(invoker);
  std::vector<std::string> rest;
  // Drops the program path; with an empty list `begin() + 1` would be out of range, so that case
  // parses as no arguments.
  if (parser_args.size() > 1) rest.assign(parser_args.begin() + 1, parser_args.end());
  auto matches = tree->parse(rest);
  if (!matches) return std::unexpected(std::move(matches).error());
  auto cli = cli_from_matches(std::move(*matches));
  // A refusal from building the record is given the parser's own form, so callers handle one kind
  // of stop.
  if (!cli) return std::unexpected(tree->usage_error(cli.error().message, cli.error().command_path));
  return std::move(*cli);
}

std::uint8_t run_cli(std::vector<std::string> args, const VerbHandlers& handlers, const CliOptions& options) {
  auto invoker = parse_invoker(env_value("VELTO_ZU_INVOKER"));
  if (!invoker) {
    print_error(invoker.error());
    return 2;
  }
  set_current_invoker(*invoker);

  auto split = split_input_flags(std::move(args));
  auto cli = parse_cli(split.parser_args, *invoker);
  if (!cli) {
    // The parser's words hold the arguments as they were given.
    (cli.error().to_stdout ? write_stdout : write_stderr)(core::escape_controls(cli.error().text));
    return cli.error().status;
  }

  start_signal_thread();
  if (cli->verb.kind == VerbKind::Run) select_run_verb();

  auto slot = std::make_shared<VerbSlot>();
  slot->pair.emplace(std::move(cli->verb), std::move(split.input_flags));

  VerbOutcome outcome = NotRun{};
  // The thread's function shares ownership of the slot and the cell, but only refers to
  // `handlers`, which must outlive the join below.
  auto outcome_cell = std::make_shared<VerbOutcome>(NotRun{});
  auto thread = core::NamedThread::start(
      "zezuv-ud", options.verb_stack_size,
      [slot, outcome_cell, &handlers] { *outcome_cell = run_verb(*slot, handlers); });
  if (thread) {
    thread->join();
    // The join puts the thread's write before this read, so the cell needs no lock.
    outcome = std::move(*outcome_cell);
  }
  if (std::holds_alternative<NotRun>(outcome)) outcome = run_verb(*slot, handlers);
  if (std::holds_alternative<NotRun>(outcome))
    outcome = VerbResult(core::fail(core::ErrorClass::Command, "the verb ran neither there nor here"));

  core::remove_exit_files();
  if (auto* abnormal = std::get_if<Abnormal>(&outcome)) {
    write_stderr("thread 'zezuv-ud' failed: " + abnormal->what + "\n");
    return 101;
  }
  core::kill_all_child_groups();
  providers::kill_codex_child_groups();
  // NotRun was replaced and Abnormal has returned by now, so only a VerbResult can be held here.
  auto& result = std::get<VerbResult>(outcome);
  if (result) return *result;
  print_error(result.error().message);
  return 2;
}

void watch_browser(pid_t opener) {
  auto thread = core::NamedThread::start("zezuv-ud-browser", 0, [opener] {
    auto exit = core::wait_child(opener);
    if (!exit || !exit->success()) print_error("could not open a browser; open the printed URL manually");
  });
  if (thread)
    thread->detach();
  else
    print_error("could not open a browser; open the printed URL manually");
}

}  // namespace zu::cli
