/*
 * Holds the command line as constant tables: rows for options, each tied to the record field it
 * fills, gathered into a tree of verbs and subcommands. The static_asserts compare the option
 * tables with their records at compile time, so a renamed field, a missing row or a wrong kind
 * stops the build. At run time the public functions only read: they hand out the tree, look up a
 * verb by name, or find the rows that fill a given record. What they return points into static
 * tables and stays valid for the whole run of the program.
 */
#include "cli/cli/command_table.hpp"

#include <boost/pfr/core.hpp>

#include <array>

#include "cli/cli/args.hpp"

namespace zu::cli {

namespace {

using K = OptionKind;
using T = ValueType;
using R = Repeat;

// Turns a member pointer into the reference a row carries. The checks below read the member's
// qualified name and its field kind from it, and options_filling reads its record pointer.
template <auto Member>
constexpr FieldRef field = record_field<Member>;

// Shared by the tables of start, status, stop and logs, so a change of wording reaches all four
// verbs.
constexpr std::string_view kDirectoryHere = "directory in the project (default: here)";
// This text and the three after it serve both kPlan and kRun; kView words its own, since there the
// options apply to a workflow target alone.
constexpr std::string_view kTargetHelp = "a workflow file, a workflow id, or a builder file.py:function";
constexpr std::string_view kInputsHelp = "inputs YAML; repeatable; later files win";
constexpr std::string_view kRoutesHelp =
    "a route table (zu: routes/v1); repeatable; leaves the built-in table out";
constexpr std::string_view kArgHelp = "an argument for a builder target";

// A row without a long name, like the first one here, is a positional argument.
constexpr OptionDecl kInit[] = {
    {.id = "directory", .field = field<&InitArgs::directory>,
     .value_name = "DIRECTORY", .help = "project directory (default: here)"},
    {.id = "json", .field = field<&InitArgs::json>,
     .long_name = "--json", .kind = K::Flag, .help = "print the initialization result as JSON"},
};

// The port row has no default_value, which matches the optional field in StartArgs: an absent port
// stays distinguishable from a given one. Adding a default here would change the row's kind from
// OptionalPort to Port and fail the check against the record.
constexpr OptionDecl kStart[] = {
    {.id = "project", .field = field<&StartArgs::project>,
     .long_name = "--project", .value_name = "DIRECTORY", .help = kDirectoryHere},
    {.id = "port", .field = field<&StartArgs::port>,
     .long_name = "--port",
     .value_name = "PORT",
     .type = T::Port,
     .help = "fixed loopback port; remembered locally (default: 8787); zero is refused"},
    {.id = "background", .field = field<&StartArgs::background>,
     .long_name = "--background",
     .kind = K::Flag,
     .help = "detach and return after verified readiness; no login or crash supervision"},
    {.id = "open", .field = field<&StartArgs::open>,
     .long_name = "--open",
     .kind = K::Flag,
     .help = "open the project dashboard after readiness"},
    {.id = "json", .field = field<&StartArgs::json>,
     .long_name = "--json",
     .kind = K::Flag,
     .help = "print the verified service status as JSON"},
};

// Used by both status and stop, so a row added here appears on both verbs and needs a field in
// ServiceArgs.
constexpr OptionDecl kService[] = {
    {.id = "project", .field = field<&ServiceArgs::project>,
     .long_name = "--project", .value_name = "DIRECTORY", .help = kDirectoryHere},
    {.id = "json", .field = field<&ServiceArgs::json>,
     .long_name = "--json", .kind = K::Flag, .help = "print the service status as JSON"},
};

// The default "100" is also the initial value of LogsArgs::lines. The checks do not compare the
// two, so change them together. The range from 1 to 10000 stands in the help text alone; no value
// in the row carries it.
constexpr OptionDecl kLogs[] = {
    {.id = "project", .field = field<&LogsArgs::project>,
     .long_name = "--project", .value_name = "DIRECTORY", .help = kDirectoryHere},
    {.id = "lines", .field = field<&LogsArgs::lines>,
     .long_name = "--lines",
     .value_name = "LINES",
     .type = T::Count,
     .default_value = "100",
     .help = "number of final lines, from 1 to 10000"},
};

// Four verbs share this table: plan, expand, identity and price. Rows marked plan_only belong to
// plan, and their help says so because the same rows hang under the other three. Conflicts are
// written on one side: open and standalone name json, while json names neither.
constexpr OptionDecl kPlan[] = {
    {.id = "target", .field = field<&PlanArgs::target>,
     .value_name = "TARGET", .required = true, .help = kTargetHelp},
    {.id = "inputs", .field = field<&PlanArgs::inputs>,
     .long_name = "--inputs", .value_name = "FILE", .kind = K::Repeated, .help = kInputsHelp},
    {.id = "routes", .field = field<&PlanArgs::routes>,
     .long_name = "--routes", .value_name = "FILE", .kind = K::Repeated, .help = kRoutesHelp},
    {.id = "arg", .field = field<&PlanArgs::arg>,
     .long_name = "--arg", .value_name = "NAME=VALUE", .kind = K::Repeated, .help = kArgHelp},
    {.id = "max_usd", .field = field<&PlanArgs::max_usd>,
     .long_name = "--max-usd",
     .value_name = "USD",
     .dash = Dash::NegativeNumbers,
     .type = T::Amount,
     .help = "the ceiling in US dollars"},
    {.id = "check", .field = field<&PlanArgs::check>,
     .long_name = "--check",
     .kind = K::Flag,
     .plan_only = true,
     .help = "plan: exit 1 when the plan has problems"},
    {.id = "json", .field = field<&PlanArgs::json>,
     .long_name = "--json",
     .kind = K::Flag,
     .plan_only = true,
     .help = "plan: print the graph as JSON"},
    {.id = "expect_cached", .field = field<&PlanArgs::expect_cached>,
     .long_name = "--expect-cached",
     .kind = K::Flag,
     .plan_only = true,
     .help = "plan: exit 1 unless every step is cached"},
    {.id = "open", .field = field<&PlanArgs::open>,
     .long_name = "--open",
     .kind = K::Flag,
     .conflicts = "json",
     .plan_only = true,
     .help = "plan: open the materialized plan in the running project service"},
    {.id = "standalone", .field = field<&PlanArgs::standalone>,
     .long_name = "--standalone",
     .kind = K::Flag,
     .conflicts = "json",
     .plan_only = true,
     .help = "plan: serve this plan in a foreground viewer on an available port"},
};

// Being required makes this row's kind Text, to match the plain string in SchemaArgs; without it
// the kind would be OptionalText and the check would fail.
constexpr OptionDecl kSchema[] = {
    {.id = "target", .field = field<&SchemaArgs::target>, .value_name = "TARGET", .required = true},
};

// The id itself ends in an underscore here, so it equals the field name outright and does not need
// the keyword allowance that "new" in kTakesMv relies on.
constexpr OptionDecl kNodes[] = {
    {.id = "type_", .field = field<&NodesArgs::type_>,
     .value_name = "TYPE", .help = "a built-in's name or `zu/<name>@<major>`"},
};

// Unlike schema, doctor can be given no target, so the row is not required and its field is
// optional.
constexpr OptionDecl kDoctor[] = {
    {.id = "target", .field = field<&DoctorArgs::target>, .value_name = "TARGET"},
};

// The repeated row fills a vector, so no --same at all is simply an empty list, whereas the absent
// folder is an empty optional.
constexpr OptionDecl kLock[] = {
    {.id = "where", .field = field<&LockArgs::where>,
     .value_name = "WHERE",
     .help = "a folder (or a file) in the project to lock (default: here)"},
    {.id = "same", .field = field<&LockArgs::same>,
     .long_name = "--same",
     .value_name = "NODE",
     .kind = K::Repeated,
     .help = "confirm that <path>#<attr> did not change behaviour; repeatable"},
    {.id = "check", .field = field<&LockArgs::check>,
     .long_name = "--check", .kind = K::Flag, .help = "check vo.rude without writing it"},
};

// Each row here must carry a repeat mark, which tells what the repeated run keeps of it; a new row
// without one stops the build. Of run, name and resume any two exclude each other, and each pair
// is written once: run names the other two, and name names resume. The stand_in row states its
// exclusions under verb_conflicts instead of conflicts, but their ids are checked against this
// table in the same way.
constexpr OptionDecl kRun[] = {
    {.id = "target", .field = field<&RunArgs::target>,
     .value_name = "TARGET", .required = true, .repeat = R::Target, .help = kTargetHelp},
    {.id = "inputs", .field = field<&RunArgs::inputs>,
     .long_name = "--inputs", .value_name = "FILE", .kind = K::Repeated, .repeat = R::Files,
     .help = kInputsHelp},
    {.id = "routes", .field = field<&RunArgs::routes>,
     .long_name = "--routes", .value_name = "FILE", .kind = K::Repeated, .repeat = R::Files,
     .help = kRoutesHelp},
    {.id = "arg", .field = field<&RunArgs::arg>,
     .long_name = "--arg", .value_name = "NAME=VALUE", .kind = K::Repeated, .repeat = R::Never,
     .help = kArgHelp},
    {.id = "max_usd", .field = field<&RunArgs::max_usd>,
     .long_name = "--max-usd",
     .value_name = "USD",
     .dash = Dash::NegativeNumbers,
     .type = T::Amount,
     .repeat = R::Amount,
     .help = "the ceiling in US dollars; a live run needs one"},
    {.id = "live", .field = field<&RunArgs::live>,
     .long_name = "--live",
     .kind = K::Flag,
     .repeat = R::Flag,
     .help = "admit paid calls; provider keys come from the environment or the project's .env"},
    {.id = "yes_up_to", .field = field<&RunArgs::yes_up_to>,
     .long_name = "--yes-up-to",
     .value_name = "USD",
     .dash = Dash::NegativeNumbers,
     .type = T::Amount,
     .repeat = R::Dropped,
     .help = "stop before a later phase that may take the run past this amount"},
    {.id = "deliver", .field = field<&RunArgs::deliver>,
     .long_name = "--deliver",
     .value_name = "OUTPUT=PATH",
     .kind = K::Repeated,
     .repeat = R::Dropped,
     .help =
         "copy an output after the run: OUTPUT=PATH, {key} for each element; repeatable; names are checked "
         "before the run"},
    {.id = "run", .field = field<&RunArgs::run>,
     .long_name = "--run",
     .value_name = "FOLDER",
     .conflicts = "name resume",
     .repeat = R::Dropped,
     .help = "the run folder, relative to here (default: a new one under the project's runs folder); a "
             "folder that "
             "holds a run of the same plan is resumed"},
    // A name that begins with "-" reaches the verb, whose run-names rule refuses it in its own words.
    {.id = "name", .field = field<&RunArgs::name>,
     .long_name = "--name",
     .value_name = "NAME",
     .dash = Dash::Any,
     .conflicts = "resume",
     .repeat = R::Dropped,
     .help = "create a named run; an existing name is an error"},
    {.id = "resume", .field = field<&RunArgs::resume>,
     .long_name = "--resume",
     .value_name = "NAME",
     .dash = Dash::Any,
     .repeat = R::Dropped,
     .help = "resume an existing named run with the same planned target and inputs"},
    {.id = "stand_in", .field = field<&RunArgs::stand_in>,
     .long_name = "--stand-in",
     .value_name = "SOURCE",
     .dash = Dash::Any,
     .verb_conflicts = "live yes_up_to",
     .repeat = R::Never,
     .help =
         "answer paid calls with a stand-in, offline and for nothing: FILE.py#FUNCTION, or - for a socket on "
         "standard input (SDKs); never with --live or --yes-up-to"},
    {.id = "standalone", .field = field<&RunArgs::standalone>,
     .long_name = "--standalone",
     .kind = K::Flag,
     .conflicts = "no_view",
     .repeat = R::Dropped,
     .help = "use an invocation-owned viewer on an available port; no project service needed"},
    {.id = "no_view", .field = field<&RunArgs::no_view>,
     .long_name = "--no-view",
     .kind = K::Flag,
     .repeat = R::Dropped,
     .help = "suppress viewer registration and hosting for this invocation"},
    {.id = "open", .field = field<&RunArgs::open>,
     .long_name = "--open",
     .kind = K::Flag,
     .conflicts = "no_view",
     .repeat = R::Dropped,
     .help = "open the run's viewer in the default browser after initialization"},
};

// The live row cannot be dropped while RerollArgs has the field, since the check counts rows
// against fields.
constexpr OptionDecl kReroll[] = {
    {.id = "run", .field = field<&RerollArgs::run>,
     .value_name = "RUN", .required = true, .help = "a run folder"},
    {.id = "step", .field = field<&RerollArgs::step>,
     .value_name = "STEP",
     .required = true,
     .help = "a step path as the run shows it (`entity['ada'].draw`)"},
    {.id = "live", .field = field<&RerollArgs::live>,
     .long_name = "--live",
     .kind = K::Flag,
     .hidden = true,
     .help = "accepted and ignored: the advice printed after says `--live` when the run was live"},
};

// The take is a text row and not a Count because PickArgs holds it as a string; the range in the
// help is not enforced by anything in the row.
constexpr OptionDecl kPick[] = {
    {.id = "run", .field = field<&PickArgs::run>,
     .value_name = "RUN", .required = true, .help = "a run folder"},
    {.id = "step", .field = field<&PickArgs::step>,
     .value_name = "STEP", .required = true, .help = "a step path as the run shows it"},
    {.id = "take", .field = field<&PickArgs::take>,
     .value_name = "TAKE",
     .required = true,
     .dash = Dash::NegativeNumbers,
     .help = "the take to use from now on (1 to 1000)"},
};

constexpr OptionDecl kTakesList[] = {
    {.id = "target", .field = field<&TakesArgs::List::target>,
     .value_name = "TARGET", .required = true, .help = "a workflow file or id"},
};

// The id "new" fills the field new_, as the bare word is a C++ keyword; the check accepts exactly
// one trailing underscore for this.
constexpr OptionDecl kTakesMv[] = {
    {.id = "target", .field = field<&TakesArgs::Mv::target>,
     .value_name = "TARGET", .required = true, .help = "a workflow file or id"},
    {.id = "old", .field = field<&TakesArgs::Mv::old>, .value_name = "OLD", .required = true},
    {.id = "new", .field = field<&TakesArgs::Mv::new_>, .value_name = "NEW", .required = true},
};

// The two subcommands fill different records, List and Mv, and it is by the record that
// options_filling tells their tables apart.
constexpr CommandDecl kTakesSubs[] = {
    {.name = "list", .description = "the takes file's entries, by step path", .options = kTakesList},
    {.name = "mv",
     .description = "move an entry to another step path (refused onto an existing entry)",
     .options = kTakesMv},
};

// Without --forget the field stays empty. The row is plain text, so the 64 hex digits named in the
// help are not checked by its type.
constexpr OptionDecl kJobs[] = {
    {.id = "forget", .field = field<&JobsArgs::forget>,
     .long_name = "--forget",
     .value_name = "KEY",
     .help = "forget one job (its call key, 64 hex) once you have checked the provider"},
};

// The run row looks like those of other verbs but cannot be shared with them: its field must
// belong to the record of its own table.
constexpr OptionDecl kProject[] = {
    {.id = "run", .field = field<&ProjectArgs::run>,
     .value_name = "RUN", .required = true, .help = "a run folder"},
};

// Both after and limit exclude snapshot, and snapshot does not name them back. The default "256"
// repeats the initial value of ObserveArgs::limit, and the checks do not compare the two.
constexpr OptionDecl kObserve[] = {
    {.id = "run", .field = field<&ObserveArgs::run>,
     .value_name = "RUN", .required = true, .help = "a run folder"},
    {.id = "after", .field = field<&ObserveArgs::after>,
     .long_name = "--after",
     .value_name = "AFTER",
     .conflicts = "snapshot",
     .help = "continue strictly after this opaque cursor"},
    {.id = "limit", .field = field<&ObserveArgs::limit>,
     .long_name = "--limit",
     .value_name = "LIMIT",
     .type = T::Count,
     .default_value = "256",
     .conflicts = "snapshot",
     .help = "maximum returned events, 1–1024 (default: 256)"},
    {.id = "snapshot", .field = field<&ObserveArgs::snapshot>,
     .long_name = "--snapshot",
     .kind = K::Flag,
     .help = "return the plan and complete recorded prefix with its attachment cursor"},
};

// The out row shows that a named option can be required too: it has a long name, yet its kind is
// Text and its field a plain string.
constexpr OptionDecl kExport[] = {
    {.id = "run", .field = field<&ExportArgs::run>,
     .value_name = "RUN", .required = true, .help = "one exact saved run folder"},
    {.id = "out", .field = field<&ExportArgs::out>,
     .long_name = "--out",
     .value_name = "DIRECTORY",
     .required = true,
     .help = "new export directory (its parent must exist)"},
    {.id = "include_values", .field = field<&ExportArgs::include_values>,
     .long_name = "--include-values",
     .kind = K::Flag,
     .help = "include recorded inputs, parameters, schemas and textual output values"},
    {.id = "include_diagnostics", .field = field<&ExportArgs::include_diagnostics>,
     .long_name = "--include-diagnostics",
     .kind = K::Flag,
     .help = "include recorded error and diagnostic strings"},
    {.id = "json", .field = field<&ExportArgs::json>,
     .long_name = "--json",
     .kind = K::Flag,
     .help = "print the structured result or refusal as JSON"},
};

// Several ids in one relation are separated by spaces, as in the control row, which excludes open,
// standalone and verify. It leaves out json, so those two may be given together as far as this
// table says.
constexpr OptionDecl kInspect[] = {
    {.id = "run", .field = field<&InspectArgs::run>,
     .value_name = "RUN",
     .required = true,
     .help = "a run folder, or a workflow id (its newest run)"},
    {.id = "verify", .field = field<&InspectArgs::verify>,
     .long_name = "--verify",
     .kind = K::Flag,
     .help = "re-check every placed file against its record"},
    {.id = "json", .field = field<&InspectArgs::json>,
     .long_name = "--json", .kind = K::Flag, .help = "print the summary as JSON"},
    {.id = "control", .field = field<&InspectArgs::control>,
     .long_name = "--control",
     .kind = K::Flag,
     .conflicts = "open standalone verify",
     .help = "observe verified local control for an exact run folder or WORKFLOW_ID/NAME"},
    {.id = "open", .field = field<&InspectArgs::open>,
     .long_name = "--open",
     .kind = K::Flag,
     .conflicts = "json",
     .help = "open the recorded run in the running project service"},
    {.id = "standalone", .field = field<&InspectArgs::standalone>,
     .long_name = "--standalone",
     .kind = K::Flag,
     .conflicts = "json",
     .help = "serve this recorded run in a foreground viewer on an available port"},
};

// The default "cli" of the source row and the initial value in CancelArgs are both taken from this
// list; renaming an entry means changing those as well.
constexpr std::string_view kSources[] = {"cli", "sdk"};

// The timeout row needs wait, and it has no default_value: the 30 seconds stand in its help, and
// the field stays empty when the option is absent. Duration rows have the same kind with or
// without a default, so the check against the record would not notice one being added.
constexpr OptionDecl kCancel[] = {
    {.id = "run", .field = field<&CancelArgs::run>,
     .value_name = "RUN",
     .required = true,
     .help = "an explicit run folder, or exact WORKFLOW_ID/NAME; no implicit latest run"},
    {.id = "invocation", .field = field<&CancelArgs::invocation>,
     .long_name = "--invocation",
     .value_name = "ID",
     .help = "require the current invocation to match this ID"},
    {.id = "wait", .field = field<&CancelArgs::wait>,
     .long_name = "--wait",
     .kind = K::Flag,
     .help = "wait for this invocation's terminal result and verified local cleanup"},
    {.id = "timeout", .field = field<&CancelArgs::timeout>,
     .long_name = "--timeout",
     .value_name = "TIMEOUT",
     .type = T::Duration,
     .requires_ = "wait",
     .help = "total wait deadline: a positive integer followed by s, m or h (default: 30s)"},
    {.id = "json", .field = field<&CancelArgs::json>,
     .long_name = "--json",
     .kind = K::Flag,
     .help = "print one structured operational result, including errors"},
    {.id = "source", .field = field<&CancelArgs::source>,
     .long_name = "--source",
     .value_name = "SOURCE",
     .hidden = true,
     .type = T::OneOf,
     .default_value = "cli",
     .choices = kSources,
     .help = "internal SDK intent label; never a provider or author-code selector"},
};

constexpr OptionDecl kRunsList[] = {
    {.id = "workflow", .field = field<&RunsListArgs::workflow>,
     .long_name = "--workflow",
     .value_name = "ID",
     .help = "only the runs of this workflow id"},
    {.id = "json", .field = field<&RunsListArgs::json>,
     .long_name = "--json", .kind = K::Flag, .help = "print the runs as JSON"},
};

// The values --state accepts. A repeated option can give several of them, which are collected in
// the vector RunsRemoveArgs::state.
constexpr std::string_view kStates[] = {"planned",   "unfinished", "succeeded", "failed", "incomplete",
                                        "cancelled", "empty",      "removing",  "missing"};

// Runs are either named one by one or chosen by filter: the runs row excludes workflow, state and
// before. The three filters do not exclude one another, so they can be combined. Neither way is
// marked as required here.
constexpr OptionDecl kRunsRemove[] = {
    {.id = "runs", .field = field<&RunsRemoveArgs::runs>,
     .value_name = "RUN",
     .kind = K::Repeated,
     .conflicts = "workflow state before",
     .help = "run folders, or WORKFLOW_ID/NAME for a named run"},
    {.id = "workflow", .field = field<&RunsRemoveArgs::workflow>,
     .long_name = "--workflow",
     .value_name = "ID",
     .help = "the dated runs of this workflow id"},
    {.id = "state", .field = field<&RunsRemoveArgs::state>,
     .long_name = "--state",
     .value_name = "STATE",
     .kind = K::Repeated,
     .type = T::OneOf,
     .choices = kStates,
     .help = "the dated runs in this state (repeatable)"},
    {.id = "before", .field = field<&RunsRemoveArgs::before>,
     .long_name = "--before",
     .value_name = "YYYY-MM-DD",
     .help = "the dated runs created before this local date"},
    {.id = "yes", .field = field<&RunsRemoveArgs::yes>,
     .long_name = "--yes",
     .kind = K::Flag,
     .help = "remove them; without it nothing is removed"},
    {.id = "json", .field = field<&RunsRemoveArgs::json>,
     .long_name = "--json", .kind = K::Flag, .help = "print the result as JSON"},
};

// Both subcommands have a workflow and a json option, but in separate tables, since RunsListArgs
// and RunsRemoveArgs are separate records.
constexpr CommandDecl kRunsSubs[] = {
    {.name = "list", .description = "the project's runs, newest first; reads only", .options = kRunsList},
    {.name = "remove",
     .description = "remove runs: shows what it would remove, and removes it with --yes",
     .options = kRunsRemove},
};

constexpr OptionDecl kCachePrune[] = {
    {.id = "forget_user", .field = field<&CachePruneArgs::forget_user>,
     .long_name = "--forget-user",
     .value_name = "ID",
     .kind = K::Repeated,
     .help = "a user of the cache (as a refusal names it) that no longer uses it (repeatable)"},
    {.id = "yes", .field = field<&CachePruneArgs::yes>,
     .long_name = "--yes", .kind = K::Flag, .help = "prune; without it nothing is removed"},
    {.id = "json", .field = field<&CachePruneArgs::json>,
     .long_name = "--json", .kind = K::Flag, .help = "print the result as JSON"},
};

// A single subcommand still gets its own level, matching CacheArgs, whose variant has one
// alternative.
constexpr CommandDecl kCacheSubs[] = {
    {.name = "prune",
     .description =
         "remove what no run of the project names: shows what it would remove, and removes it with --yes",
     .options = kCachePrune},
};

// The target, run and plan rows share the group "source", as three ways to say what to show. The
// inputs, routes, arg and max_usd rows require target, so they do not go with a saved run or a
// finished plan. The port row has the default "0", which makes its kind Port and its field a plain
// number, unlike the optional port of start.
constexpr OptionDecl kView[] = {
    {.id = "target", .field = field<&ViewArgs::target>,
     .value_name = "TARGET",
     .group = "source",
     .help = "a workflow file, a workflow id, or a Python builder file.py:function"},
    {.id = "run", .field = field<&ViewArgs::run>,
     .long_name = "--run",
     .value_name = "DIRECTORY",
     .group = "source",
     .help = "an existing run folder"},
    {.id = "plan", .field = field<&ViewArgs::plan>,
     .long_name = "--plan",
     .value_name = "FILE",
     .group = "source",
     .help = "an already-materialized zu-graph-v1 JSON plan; no author code is loaded"},
    {.id = "inputs", .field = field<&ViewArgs::inputs>,
     .long_name = "--inputs",
     .value_name = "FILE",
     .kind = K::Repeated,
     .requires_ = "target",
     .help = "inputs YAML for a workflow target; repeatable; later files win"},
    {.id = "routes", .field = field<&ViewArgs::routes>,
     .long_name = "--routes",
     .value_name = "FILE",
     .kind = K::Repeated,
     .requires_ = "target",
     .help = "a route table for a workflow target; repeatable"},
    {.id = "arg", .field = field<&ViewArgs::arg>,
     .long_name = "--arg",
     .value_name = "NAME=VALUE",
     .kind = K::Repeated,
     .requires_ = "target",
     .help = "an argument for a Python builder target"},
    {.id = "max_usd", .field = field<&ViewArgs::max_usd>,
     .long_name = "--max-usd",
     .value_name = "USD",
     .dash = Dash::NegativeNumbers,
     .type = T::Amount,
     .requires_ = "target",
     .help = "the planning ceiling in US dollars; viewing never admits paid calls"},
    {.id = "port", .field = field<&ViewArgs::port>,
     .long_name = "--port",
     .value_name = "PORT",
     .type = T::Port,
     .default_value = "0",
     .help = "loopback port; 0 asks the operating system for an available port"},
    {.id = "open", .field = field<&ViewArgs::open>,
     .long_name = "--open",
     .kind = K::Flag,
     .conflicts = "no_open",
     .help = "open the viewer in the default browser after the server is ready"},
    {.id = "no_open", .field = field<&ViewArgs::no_open>,
     .long_name = "--no-open",
     .kind = K::Flag,
     .hidden = true,
     .help = "compatibility flag: serving without browser launch is already the default"},
};

// The entries stand in the same order as VerbKind in args.hpp, from init to view; keep both in
// step when adding a verb. An entry has either options of its own or subs: takes, runs and cache
// have subs, and their options lie one level down.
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

// Catches a verb added or dropped here without a change of the number, but not two entries that
// trade places or a VerbKind left behind.
static_assert(std::size(kVerbs) == 26);

// Each check names its fault when a table breaks it: the call that is no constant expression.
void row_fills_a_field_of_another_record() {}
// These functions must stay without constexpr. If one became constexpr, its call would be allowed
// at compile time, and fills would go on to return true for a broken table.
void row_id_is_not_its_field_name() {}
void row_and_field_disagree_on_the_kind() {}
void two_rows_share_an_id_or_a_field() {}
void relation_names_no_row_of_the_command() {}
void record_field_without_a_row() {}
void run_row_without_a_repeat_mark() {}
void repeat_mark_outside_run() {}
void repeat_mark_and_row_disagree() {}
void run_without_one_target() {}

// The field kind a row's values make (the records' kinds).
constexpr FieldKind kind_made_by(const OptionDecl& row) {
  // Flag and Repeated are settled before the value type is looked at. The state row of kRunsRemove
  // is both Repeated and OneOf, for example, and makes a List.
  if (row.kind == K::Flag) return FieldKind::Flag;
  if (row.kind == K::Repeated) return FieldKind::List;
  // A required row or one with a default is sure to have a value, so its field needs no optional.
  // The port of view has the default "0" and gives Port; the port of start has none and gives
  // OptionalPort.
  const bool always = row.required || !row.default_value.empty();
  switch (row.type) {
    case T::Port: return always ? FieldKind::Port : FieldKind::OptionalPort;
    // Count and Duration have one kind each, whether or not a value is sure to be there: lines is
    // a plain number with a default, and timeout an optional without one.
    case T::Count: return FieldKind::Count;
    case T::Duration: return FieldKind::Duration;
    // These three leave the switch for the text kinds below, because the records keep amounts and
    // choices as strings for the verbs to read.
    case T::Text:
    case T::OneOf:
    case T::Amount: break;
  }
  return always ? FieldKind::Text : FieldKind::OptionalText;
}

// Whether the repeat mark suits the shape of the row, so that a Files mark cannot sit on a flag,
// nor a Target mark on a named option.
constexpr bool repeat_fits(const OptionDecl& row) {
  switch (row.repeat) {
    case R::Target: return row.positional() && kind_made_by(row) == FieldKind::Text;
    case R::Files: return kind_made_by(row) == FieldKind::List;
    // The test runs one way: an Amount mark needs an amount row, but an amount row may carry
    // another mark, as yes_up_to does with Dropped.
    case R::Amount: return row.type == T::Amount;
    case R::Flag: return row.kind == K::Flag;
    // These marks ask nothing of the row's shape. Whether Unset is allowed at all depends on the
    // table, and fills decides that from its marks argument.
    case R::Unset:
    case R::Dropped:
    case R::Never: return true;
  }
  // Reached only by a value outside the enumerators; the cases above return for all those listed.
  return false;
}

// True when each id in the space-separated list is the id of some row in the same table. For "name
// resume" in kRun both are found; a misspelt one makes the result false. An empty list passes, as
// it must for the many rows without relations.
template <std::size_t N>
constexpr bool names_rows(std::string_view ids, const OptionDecl (&rows)[N]) {
  // The lambda cannot return from the function around it, so the results are gathered here: one id
  // not found turns this false, and later ids cannot turn it back.
  bool all = true;
  for_each_id(ids, [&](std::string_view id) {
    bool found = false;
    for (const OptionDecl& row : rows) found = found || row.id == id;
    all = all && found;
  });
  return all;
}

// Repeat is passed for kRun alone; the other tables use the default None, under which a repeat
// mark is an error.
enum class Marks : bool { None, Repeat };

// The table of a record against the record: every row fills the field of it named by its id, in
// the kind the row makes; no two rows share an id or a field; every field has its row (all but the
// input flags, which the dispatcher moves in); the relations name rows of the same command; and the
// rows of `run`, only they, say what the repeated run keeps of them.
template <class Record, std::size_t N>
consteval bool fills(const OptionDecl (&rows)[N], Marks marks = Marks::None) {
  // False, and not a compile error, for a record without this member, so one template serves all
  // records. PlanArgs, RunArgs and ViewArgs have it.
  constexpr bool input_flags = requires { &Record::input_flags; };
  // PlanArgs has eleven fields and kPlan ten rows, and the input flags make up the difference.
  // Equal counts prove that no field is left out only together with the tests below, which show
  // that the rows fill fields of this record and no field twice.
  if (N + (input_flags ? 1 : 0) != boost::pfr::tuple_size_v<Record>) record_field_without_a_row();
  int targets = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const OptionDecl& row = rows[i];
    const std::string_view member = row.field.member;
    constexpr std::string_view record = table_detail::type_name<Record>();
    // The "::" must follow directly after the record's name; the prefix alone would also accept a
    // field of another record whose longer name begins the same way.
    if (!member.starts_with(record) || !member.substr(record.size()).starts_with("::"))
      row_fills_a_field_of_another_record();
    // The field is named after the id, with "_" after a C++ keyword (`new_`).
    const std::string_view name = member.substr(record.size() + 2);
    // For the id "new" and the field "new_" the sizes are 3 and 4, the field begins with the id
    // and ends in an underscore, so the pair passes. A field with any other extra character does
    // not.
    if (name != row.id &&
        !(name.size() == row.id.size() + 1 && name.starts_with(row.id) && name.ends_with('_')))
      row_id_is_not_its_field_name();
    // Compares the kind taken from the C++ type of the field with the kind the row's values make.
    // Turning a std::string into an optional, or dropping required from a row, fails here.
    if (row.field.kind != kind_made_by(row)) row_and_field_disagree_on_the_kind();
    // Looking back at earlier rows is enough to compare each pair once. The field is compared as
    // well as the id, since both "x" and "x_" would be accepted as ids for a field named x_.
    for (std::size_t j = 0; j < i; ++j)
      if (rows[j].id == row.id || rows[j].field == row.field) two_rows_share_an_id_or_a_field();
    // All three relations are looked up within this one table, so a row cannot refer to an option
    // of another command, not even of a sibling subcommand.
    if (!names_rows(row.conflicts, rows) || !names_rows(row.verb_conflicts, rows) ||
        !names_rows(row.requires_, rows))
      relation_names_no_row_of_the_command();
    // The two tests on marks are opposites: with Repeat no row may be Unset, and without it all
    // rows must be.
    if (marks == Marks::Repeat && row.repeat == R::Unset) run_row_without_a_repeat_mark();
    if (marks == Marks::None && row.repeat != R::Unset) repeat_mark_outside_run();
    if (!repeat_fits(row)) repeat_mark_and_row_disagree();
    targets += row.repeat == R::Target ? 1 : 0;
  }
  // Counted over the whole table, since neither zero nor two Target rows can be seen from a single
  // row.
  if (marks == Marks::Repeat && targets != 1) run_without_one_target();
  return true;
}

// A table is checked only if it has a line here, so a new table needs its own. The record is named
// explicitly because it cannot be deduced from the rows.
static_assert(fills<InitArgs>(kInit));
static_assert(fills<StartArgs>(kStart));
static_assert(fills<ServiceArgs>(kService));
static_assert(fills<LogsArgs>(kLogs));
static_assert(fills<PlanArgs>(kPlan));
static_assert(fills<SchemaArgs>(kSchema));
static_assert(fills<NodesArgs>(kNodes));
static_assert(fills<DoctorArgs>(kDoctor));
static_assert(fills<LockArgs>(kLock));
// The one table checked with Marks::Repeat; without that argument its repeat marks would be
// refused.
static_assert(fills<RunArgs>(kRun, Marks::Repeat));
static_assert(fills<RerollArgs>(kReroll));
static_assert(fills<PickArgs>(kPick));
static_assert(fills<TakesArgs::List>(kTakesList));
static_assert(fills<TakesArgs::Mv>(kTakesMv));
static_assert(fills<JobsArgs>(kJobs));
static_assert(fills<ProjectArgs>(kProject));
static_assert(fills<ObserveArgs>(kObserve));
static_assert(fills<ExportArgs>(kExport));
static_assert(fills<InspectArgs>(kInspect));
static_assert(fills<CancelArgs>(kCancel));
static_assert(fills<RunsListArgs>(kRunsList));
static_assert(fills<RunsRemoveArgs>(kRunsRemove));
static_assert(fills<CachePruneArgs>(kCachePrune));
static_assert(fills<ViewArgs>(kView));

// Searches depth first for the table whose rows fill the given record. Verbs that share a table,
// such as status and stop, give the same rows, so the result does not tell which verb was meant.
// An unknown record gives an empty span.
std::span<const OptionDecl> options_filling(std::span<const CommandDecl> commands, const void* record) {
  for (const CommandDecl& command : commands) {
    // The first row speaks for the whole table, because fills has shown that its rows all belong
    // to one record. The test for empty must come first: takes, runs and cache have no options of
    // their own, and front() on an empty span is undefined.
    if (!command.options.empty() && command.options.front().field.record == record) return command.options;
    // For a command without subs the inner call has nothing to loop over and returns an empty
    // span, so the search moves on to the next command.
    if (auto found = options_filling(command.subs, record); !found.empty()) return found;
  }
  return {};
}

}  // namespace

std::span<const CommandDecl> verb_decls() { return kVerbs; }

// Matches the whole name exactly and at the top level only, so "list" is not found although takes
// and runs have it. Hidden verbs such as view are found like the others. The result is null for an
// unknown name, and callers must test for that.
const CommandDecl* find_verb_decl(std::string_view name) {
  for (const auto& verb : kVerbs)
    if (verb.name == name) return &verb;
  return nullptr;
}

// The pointer is compared and never followed, so it has to be the same one the rows carry in
// field.record, not the address of some filled record.
std::span<const OptionDecl> record_options(const void* record) { return options_filling(kVerbs, record); }

}  // namespace zu::cli
