#include "cli/cli/command_table.hpp"

#include <array>

namespace zu::cli {

namespace {

using K = OptionKind;
using T = ValueType;

constexpr std::string_view kDirectoryHere = "directory in the project (default: here)";
constexpr std::string_view kTargetHelp = "a workflow file, a workflow id, or a builder file.py:function";
constexpr std::string_view kInputsHelp = "inputs YAML; repeatable; later files win";
constexpr std::string_view kRoutesHelp =
    "a route table (zu: routes/v1); repeatable; leaves the built-in table out";
constexpr std::string_view kArgHelp = "an argument for a builder target";

constexpr OptionDecl kInit[] = {
    {.id = "directory", .value_name = "DIRECTORY", .help = "project directory (default: here)"},
    {.id = "json", .long_name = "--json", .kind = K::Flag, .help = "print the initialization result as JSON"},
};

constexpr OptionDecl kStart[] = {
    {.id = "project", .long_name = "--project", .value_name = "DIRECTORY", .help = kDirectoryHere},
    {.id = "port",
     .long_name = "--port",
     .value_name = "PORT",
     .type = T::Port,
     .help = "fixed loopback port; remembered locally (default: 8787); zero is refused"},
    {.id = "background",
     .long_name = "--background",
     .kind = K::Flag,
     .help = "detach and return after verified readiness; no login or crash supervision"},
    {.id = "open",
     .long_name = "--open",
     .kind = K::Flag,
     .help = "open the project dashboard after readiness"},
    {.id = "json",
     .long_name = "--json",
     .kind = K::Flag,
     .help = "print the verified service status as JSON"},
};

constexpr OptionDecl kService[] = {
    {.id = "project", .long_name = "--project", .value_name = "DIRECTORY", .help = kDirectoryHere},
    {.id = "json", .long_name = "--json", .kind = K::Flag, .help = "print the service status as JSON"},
};

constexpr OptionDecl kLogs[] = {
    {.id = "project", .long_name = "--project", .value_name = "DIRECTORY", .help = kDirectoryHere},
    {.id = "lines",
     .long_name = "--lines",
     .value_name = "LINES",
     .type = T::Count,
     .default_value = "100",
     .help = "number of final lines, from 1 to 10000"},
};

constexpr OptionDecl kPlan[] = {
    {.id = "target", .value_name = "TARGET", .required = true, .help = kTargetHelp},
    {.id = "inputs", .long_name = "--inputs", .value_name = "FILE", .kind = K::Repeated, .help = kInputsHelp},
    {.id = "routes", .long_name = "--routes", .value_name = "FILE", .kind = K::Repeated, .help = kRoutesHelp},
    {.id = "arg", .long_name = "--arg", .value_name = "NAME=VALUE", .kind = K::Repeated, .help = kArgHelp},
    {.id = "max_usd",
     .long_name = "--max-usd",
     .value_name = "USD",
     .dash = Dash::NegativeNumbers,
     .help = "the ceiling in US dollars"},
    {.id = "check",
     .long_name = "--check",
     .kind = K::Flag,
     .plan_only = true,
     .help = "plan: exit 1 when the plan has problems"},
    {.id = "json",
     .long_name = "--json",
     .kind = K::Flag,
     .plan_only = true,
     .help = "plan: print the graph as JSON"},
    {.id = "expect_cached",
     .long_name = "--expect-cached",
     .kind = K::Flag,
     .plan_only = true,
     .help = "plan: exit 1 unless every step is cached"},
    {.id = "open",
     .long_name = "--open",
     .kind = K::Flag,
     .conflicts = "json",
     .plan_only = true,
     .help = "plan: open the materialized plan in the running project service"},
    {.id = "standalone",
     .long_name = "--standalone",
     .kind = K::Flag,
     .conflicts = "json",
     .plan_only = true,
     .help = "plan: serve this plan in a foreground viewer on an available port"},
};

constexpr OptionDecl kSchema[] = {
    {.id = "target", .value_name = "TARGET", .required = true},
};

constexpr OptionDecl kNodes[] = {
    {.id = "type_", .value_name = "TYPE", .help = "a built-in's name or `zu/<name>@<major>`"},
};

constexpr OptionDecl kDoctor[] = {
    {.id = "target", .value_name = "TARGET"},
};

constexpr OptionDecl kLock[] = {
    {.id = "where",
     .value_name = "WHERE",
     .help = "a folder (or a file) in the project to lock (default: here)"},
    {.id = "same",
     .long_name = "--same",
     .value_name = "NODE",
     .kind = K::Repeated,
     .help = "confirm that <path>#<attr> did not change behaviour; repeatable"},
    {.id = "check", .long_name = "--check", .kind = K::Flag, .help = "check vo.rude without writing it"},
};

constexpr OptionDecl kRun[] = {
    {.id = "target", .value_name = "TARGET", .required = true, .help = kTargetHelp},
    {.id = "inputs", .long_name = "--inputs", .value_name = "FILE", .kind = K::Repeated, .help = kInputsHelp},
    {.id = "routes", .long_name = "--routes", .value_name = "FILE", .kind = K::Repeated, .help = kRoutesHelp},
    {.id = "arg", .long_name = "--arg", .value_name = "NAME=VALUE", .kind = K::Repeated, .help = kArgHelp},
    {.id = "max_usd",
     .long_name = "--max-usd",
     .value_name = "USD",
     .dash = Dash::NegativeNumbers,
     .help = "the ceiling in US dollars; a live run needs one"},
    {.id = "live",
     .long_name = "--live",
     .kind = K::Flag,
     .help = "admit paid calls; provider keys come from the environment or the project's .env"},
    {.id = "yes_up_to",
     .long_name = "--yes-up-to",
     .value_name = "USD",
     .dash = Dash::NegativeNumbers,
     .help = "stop before a later phase that may take the run past this amount"},
    {.id = "deliver",
     .long_name = "--deliver",
     .value_name = "OUTPUT=PATH",
     .kind = K::Repeated,
     .help =
         "copy an output after the run: OUTPUT=PATH, {key} for each element; repeatable; names are checked "
         "before the run"},
    {.id = "run",
     .long_name = "--run",
     .value_name = "FOLDER",
     .conflicts = "name resume",
     .help = "the run folder, relative to here (default: a new one under the project's runs folder); a "
             "folder that "
             "holds a run of the same plan is resumed"},
    // A name that begins with "-" reaches the verb, whose run-names rule refuses it in its own words.
    {.id = "name",
     .long_name = "--name",
     .value_name = "NAME",
     .dash = Dash::Any,
     .conflicts = "resume",
     .help = "create a named run; an existing name is an error"},
    {.id = "resume",
     .long_name = "--resume",
     .value_name = "NAME",
     .dash = Dash::Any,
     .help = "resume an existing named run with the same planned target and inputs"},
    {.id = "stand_in",
     .long_name = "--stand-in",
     .value_name = "SOURCE",
     .dash = Dash::Any,
     .help =
         "answer paid calls with a stand-in, offline and for nothing: FILE.py#FUNCTION, or - for a socket on "
         "standard input (SDKs); never with --live or --yes-up-to"},
    {.id = "standalone",
     .long_name = "--standalone",
     .kind = K::Flag,
     .conflicts = "no_view",
     .help = "use an invocation-owned viewer on an available port; no project service needed"},
    {.id = "no_view",
     .long_name = "--no-view",
     .kind = K::Flag,
     .help = "suppress viewer registration and hosting for this invocation"},
    {.id = "open",
     .long_name = "--open",
     .kind = K::Flag,
     .conflicts = "no_view",
     .help = "open the run's viewer in the default browser after initialization"},
};

constexpr OptionDecl kReroll[] = {
    {.id = "run", .value_name = "RUN", .required = true, .help = "a run folder"},
    {.id = "step",
     .value_name = "STEP",
     .required = true,
     .help = "a step path as the run shows it (`entity['ada'].draw`)"},
    {.id = "live",
     .long_name = "--live",
     .kind = K::Flag,
     .hidden = true,
     .help = "accepted and ignored: the advice printed after says `--live` when the run was live"},
};

constexpr OptionDecl kPick[] = {
    {.id = "run", .value_name = "RUN", .required = true, .help = "a run folder"},
    {.id = "step", .value_name = "STEP", .required = true, .help = "a step path as the run shows it"},
    {.id = "take",
     .value_name = "TAKE",
     .required = true,
     .dash = Dash::NegativeNumbers,
     .help = "the take to use from now on (1 to 1000)"},
};

constexpr OptionDecl kTakesList[] = {
    {.id = "target", .value_name = "TARGET", .required = true, .help = "a workflow file or id"},
};

constexpr OptionDecl kTakesMv[] = {
    {.id = "target", .value_name = "TARGET", .required = true, .help = "a workflow file or id"},
    {.id = "old", .value_name = "OLD", .required = true},
    {.id = "new", .value_name = "NEW", .required = true},
};

constexpr CommandDecl kTakesSubs[] = {
    {.name = "list", .description = "the takes file's entries, by step path", .options = kTakesList},
    {.name = "mv",
     .description = "move an entry to another step path (refused onto an existing entry)",
     .options = kTakesMv},
};

constexpr OptionDecl kJobs[] = {
    {.id = "forget",
     .long_name = "--forget",
     .value_name = "KEY",
     .help = "forget one job (its call key, 64 hex) once you have checked the provider"},
};

constexpr OptionDecl kProject[] = {
    {.id = "run", .value_name = "RUN", .required = true, .help = "a run folder"},
};

constexpr OptionDecl kObserve[] = {
    {.id = "run", .value_name = "RUN", .required = true, .help = "a run folder"},
    {.id = "after",
     .long_name = "--after",
     .value_name = "AFTER",
     .conflicts = "snapshot",
     .help = "continue strictly after this opaque cursor"},
    {.id = "limit",
     .long_name = "--limit",
     .value_name = "LIMIT",
     .type = T::Count,
     .default_value = "256",
     .conflicts = "snapshot",
     .help = "maximum returned events, 1–1024 (default: 256)"},
    {.id = "snapshot",
     .long_name = "--snapshot",
     .kind = K::Flag,
     .help = "return the plan and complete recorded prefix with its attachment cursor"},
};

constexpr OptionDecl kExport[] = {
    {.id = "run", .value_name = "RUN", .required = true, .help = "one exact saved run folder"},
    {.id = "out",
     .long_name = "--out",
     .value_name = "DIRECTORY",
     .required = true,
     .help = "new export directory (its parent must exist)"},
    {.id = "include_values",
     .long_name = "--include-values",
     .kind = K::Flag,
     .help = "include recorded inputs, parameters, schemas and textual output values"},
    {.id = "include_diagnostics",
     .long_name = "--include-diagnostics",
     .kind = K::Flag,
     .help = "include recorded error and diagnostic strings"},
    {.id = "json",
     .long_name = "--json",
     .kind = K::Flag,
     .help = "print the structured result or refusal as JSON"},
};

constexpr OptionDecl kInspect[] = {
    {.id = "run",
     .value_name = "RUN",
     .required = true,
     .help = "a run folder, or a workflow id (its newest run)"},
    {.id = "verify",
     .long_name = "--verify",
     .kind = K::Flag,
     .help = "re-check every placed file against its record"},
    {.id = "json", .long_name = "--json", .kind = K::Flag, .help = "print the summary as JSON"},
    {.id = "control",
     .long_name = "--control",
     .kind = K::Flag,
     .conflicts = "open standalone verify",
     .help = "observe verified local control for an exact run folder or WORKFLOW_ID/NAME"},
    {.id = "open",
     .long_name = "--open",
     .kind = K::Flag,
     .conflicts = "json",
     .help = "open the recorded run in the running project service"},
    {.id = "standalone",
     .long_name = "--standalone",
     .kind = K::Flag,
     .conflicts = "json",
     .help = "serve this recorded run in a foreground viewer on an available port"},
};

constexpr std::string_view kSources[] = {"cli", "sdk"};

constexpr OptionDecl kCancel[] = {
    {.id = "run",
     .value_name = "RUN",
     .required = true,
     .help = "an explicit run folder, or exact WORKFLOW_ID/NAME; no implicit latest run"},
    {.id = "invocation",
     .long_name = "--invocation",
     .value_name = "ID",
     .help = "require the current invocation to match this ID"},
    {.id = "wait",
     .long_name = "--wait",
     .kind = K::Flag,
     .help = "wait for this invocation's terminal result and verified local cleanup"},
    {.id = "timeout",
     .long_name = "--timeout",
     .value_name = "TIMEOUT",
     .type = T::Duration,
     .requires_ = "wait",
     .help = "total wait deadline: a positive integer followed by s, m or h (default: 30s)"},
    {.id = "json",
     .long_name = "--json",
     .kind = K::Flag,
     .help = "print one structured operational result, including errors"},
    {.id = "source",
     .long_name = "--source",
     .value_name = "SOURCE",
     .hidden = true,
     .type = T::OneOf,
     .default_value = "cli",
     .choices = kSources,
     .help = "internal SDK intent label; never a provider or author-code selector"},
};

constexpr OptionDecl kRunsList[] = {
    {.id = "workflow",
     .long_name = "--workflow",
     .value_name = "ID",
     .help = "only the runs of this workflow id"},
    {.id = "json", .long_name = "--json", .kind = K::Flag, .help = "print the runs as JSON"},
};

constexpr std::string_view kStates[] = {"planned",   "unfinished", "succeeded", "failed", "incomplete",
                                        "cancelled", "empty",      "removing",  "missing"};

constexpr OptionDecl kRunsRemove[] = {
    {.id = "runs",
     .value_name = "RUN",
     .kind = K::Repeated,
     .conflicts = "workflow state before",
     .help = "run folders, or WORKFLOW_ID/NAME for a named run"},
    {.id = "workflow",
     .long_name = "--workflow",
     .value_name = "ID",
     .help = "the dated runs of this workflow id"},
    {.id = "state",
     .long_name = "--state",
     .value_name = "STATE",
     .kind = K::Repeated,
     .type = T::OneOf,
     .choices = kStates,
     .help = "the dated runs in this state (repeatable)"},
    {.id = "before",
     .long_name = "--before",
     .value_name = "YYYY-MM-DD",
     .help = "the dated runs created before this local date"},
    {.id = "yes",
     .long_name = "--yes",
     .kind = K::Flag,
     .help = "remove them; without it nothing is removed"},
    {.id = "json", .long_name = "--json", .kind = K::Flag, .help = "print the result as JSON"},
};

constexpr CommandDecl kRunsSubs[] = {
    {.name = "list", .description = "the project's runs, newest first; reads only", .options = kRunsList},
    {.name = "remove",
     .description = "remove runs: shows what it would remove, and removes it with --yes",
     .options = kRunsRemove},
};

constexpr OptionDecl kCachePrune[] = {
    {.id = "forget_user",
     .long_name = "--forget-user",
     .value_name = "ID",
     .kind = K::Repeated,
     .help = "a user of the cache (as a refusal names it) that no longer uses it (repeatable)"},
    {.id = "yes", .long_name = "--yes", .kind = K::Flag, .help = "prune; without it nothing is removed"},
    {.id = "json", .long_name = "--json", .kind = K::Flag, .help = "print the result as JSON"},
};

constexpr CommandDecl kCacheSubs[] = {
    {.name = "prune",
     .description =
         "remove what no run of the project names: shows what it would remove, and removes it with --yes",
     .options = kCachePrune},
};

constexpr OptionDecl kView[] = {
    {.id = "target",
     .value_name = "TARGET",
     .group = "source",
     .help = "a workflow file, a workflow id, or a Python builder file.py:function"},
    {.id = "run",
     .long_name = "--run",
     .value_name = "DIRECTORY",
     .group = "source",
     .help = "an existing run folder"},
    {.id = "plan",
     .long_name = "--plan",
     .value_name = "FILE",
     .group = "source",
     .help = "an already-materialized zu-graph-v1 JSON plan; no author code is loaded"},
    {.id = "inputs",
     .long_name = "--inputs",
     .value_name = "FILE",
     .kind = K::Repeated,
     .requires_ = "target",
     .help = "inputs YAML for a workflow target; repeatable; later files win"},
    {.id = "routes",
     .long_name = "--routes",
     .value_name = "FILE",
     .kind = K::Repeated,
     .requires_ = "target",
     .help = "a route table for a workflow target; repeatable"},
    {.id = "arg",
     .long_name = "--arg",
     .value_name = "NAME=VALUE",
     .kind = K::Repeated,
     .requires_ = "target",
     .help = "an argument for a Python builder target"},
    {.id = "max_usd",
     .long_name = "--max-usd",
     .value_name = "USD",
     .dash = Dash::NegativeNumbers,
     .requires_ = "target",
     .help = "the planning ceiling in US dollars; viewing never admits paid calls"},
    {.id = "port",
     .long_name = "--port",
     .value_name = "PORT",
     .type = T::Port,
     .default_value = "0",
     .help = "loopback port; 0 asks the operating system for an available port"},
    {.id = "open",
     .long_name = "--open",
     .kind = K::Flag,
     .conflicts = "no_open",
     .help = "open the viewer in the default browser after the server is ready"},
    {.id = "no_open",
     .long_name = "--no-open",
     .kind = K::Flag,
     .hidden = true,
     .help = "compatibility flag: serving without browser launch is already the default"},
};

constexpr CommandDecl kVerbs[] = {
    {.name = "init",
     .description = "initialize a project without starting services or executing workflows",
     .options = kInit},
    {.name = "start",
     .description = "start the project ZU service; workflow execution remains independent",
     .options = kStart},
    {.name = "status",
     .description = "show the project service status and verified URL",
     .options = kService},
    {.name = "stop",
     .description = "stop the project service without stopping workflow runs",
     .options = kService},
    {.name = "logs", .description = "read the latest project service log lines", .options = kLogs},
    {.name = "plan", .description = "expand, check and price a workflow; never spends", .options = kPlan},
    {.name = "expand", .description = "the expanded graph, as JSON", .options = kPlan},
    {.name = "identity", .description = "each instance's identity, as JSON", .options = kPlan},
    {.name = "price", .description = "the plan's price by phase, as JSON", .options = kPlan},
    {.name = "schema", .description = "the JSON Schema a workflow's inputs compile to", .options = kSchema},
    {.name = "nodes", .description = "the node types ZU knows", .options = kNodes},
    {.name = "doctor", .description = "the keys, routes and tools a workflow needs", .options = kDoctor},
    {.name = "lock", .description = "pin versioned node types to their source", .options = kLock},
    {.name = "run",
     .description = "run a workflow; --live admits paid calls, within a ceiling",
     .options = kRun},
    {.name = "reroll", .description = "draw the next take of one step of a run", .options = kReroll},
    {.name = "pick", .description = "use one take of a step of a run from now on", .options = kPick},
    {.name = "takes", .description = "list or repair a takes file", .subs = kTakesSubs},
    {.name = "jobs",
     .description = "the cache's long provider jobs; --forget one once you have checked the provider",
     .options = kJobs},
    {.name = "project", .description = "a run's record projected to its state, as JSON", .options = kProject},
    {.name = "observe",
     .description = "read bounded recorded events or a consistent snapshot, as JSON; never executes code",
     .options = kObserve},
    {.name = "export",
     .description = "export a terminal saved run for portable inspection; never executes or uploads",
     .options = kExport},
    {.name = "inspect", .description = "a run's summary, from its own folder", .options = kInspect},
    {.name = "cancel",
     .description = "request cancellation of one exact run invocation, without starting a service",
     .options = kCancel},
    {.name = "runs",
     .description = "list the project's runs, or remove runs it no longer needs",
     .subs = kRunsSubs},
    {.name = "cache",
     .description = "prune the project's cache of what no run still needs",
     .subs = kCacheSubs},
    {.name = "view",
     .description = "serve a workflow plan or an existing run on loopback; never starts a run",
     .options = kView,
     .hidden = true},
};

static_assert(std::size(kVerbs) == 26);

}  // namespace

std::span<const CommandDecl> verb_decls() { return kVerbs; }

const CommandDecl* find_verb_decl(std::string_view name) {
  for (const auto& verb : kVerbs)
    if (verb.name == name) return &verb;
  return nullptr;
}

}  // namespace zu::cli
