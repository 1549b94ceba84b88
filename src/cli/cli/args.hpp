#pragma once
// The argument records: what each verb was given, typed but not interpreted. Amounts, dates, step paths,
// take numbers and run selectors stay text for the verbs to read; only ports, counts and the cancel
// time-out are numbers. Field names are the option ids of the command table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/inputs/argument_flags.hpp"

namespace zu::cli {

// Workflow input flags set apart from the raw arguments, each exactly as typed, in command-line order;
// the input binder reads them against the workflow's inputs.
using InputFlags = core::InputFlags;

struct InitArgs {
  std::optional<std::string> directory;
  bool json = false;
};

struct StartArgs {
  std::optional<std::string> project;
  std::optional<std::uint16_t> port;  // the verb supplies 8787 or the remembered port
  bool background = false;
  bool open = false;
  bool json = false;
};

struct ServiceArgs {
  std::optional<std::string> project;
  bool json = false;
};

struct LogsArgs {
  std::optional<std::string> project;
  std::size_t lines = 100;
};

struct PlanArgs {
  std::string target;
  std::vector<std::string> inputs;
  std::vector<std::string> routes;
  std::vector<std::string> arg;
  std::optional<std::string> max_usd;
  bool check = false;
  bool json = false;
  bool expect_cached = false;
  bool open = false;
  bool standalone = false;
  InputFlags input_flags;
};

struct SchemaArgs {
  std::string target;
};

struct NodesArgs {
  std::optional<std::string> type_;
};

struct DoctorArgs {
  std::optional<std::string> target;
};

struct LockArgs {
  std::optional<std::string> where;
  std::vector<std::string> same;
  bool check = false;
};

struct RunArgs {
  std::string target;
  std::vector<std::string> inputs;
  std::vector<std::string> routes;
  std::vector<std::string> arg;
  std::optional<std::string> max_usd;
  bool live = false;
  std::optional<std::string> yes_up_to;
  std::vector<std::string> deliver;
  std::optional<std::string> run;
  std::optional<std::string> name;
  std::optional<std::string> resume;
  std::optional<std::string> stand_in;
  bool standalone = false;
  bool no_view = false;
  bool open = false;
  InputFlags input_flags;
};

struct RerollArgs {
  std::string run;
  std::string step;
  bool live = false;  // accepted, never read
};

struct PickArgs {
  std::string run;
  std::string step;
  std::string take;  // the verb reads the number
};

struct TakesArgs {
  struct List {
    std::string target;
  };
  struct Mv {
    std::string target;
    std::string old;
    std::string new_;
  };
  std::variant<List, Mv> sub;
};

struct JobsArgs {
  std::optional<std::string> forget;
};

struct ProjectArgs {
  std::string run;
};

struct ObserveArgs {
  std::string run;
  std::optional<std::string> after;
  std::size_t limit = 256;
  bool snapshot = false;
};

struct ExportArgs {
  std::string run;
  std::string out;
  bool include_values = false;
  bool include_diagnostics = false;
  bool json = false;
};

struct InspectArgs {
  std::string run;
  bool verify = false;
  bool json = false;
  bool control = false;
  bool open = false;
  bool standalone = false;
};

struct CancelArgs {
  std::string run;
  std::optional<std::string> invocation;
  bool wait = false;
  std::optional<std::uint64_t> timeout;  // whole seconds; the verb waits 30 when absent
  bool json = false;
  std::string source = "cli";  // "cli" or "sdk"
};

struct RunsListArgs {
  std::optional<std::string> workflow;
  bool json = false;
};

struct RunsRemoveArgs {
  std::vector<std::string> runs;
  std::optional<std::string> workflow;
  std::vector<std::string> state;
  std::optional<std::string> before;
  bool yes = false;
  bool json = false;
};

struct RunsArgs {
  std::variant<RunsListArgs, RunsRemoveArgs> sub;
};

struct CachePruneArgs {
  std::vector<std::string> forget_user;
  bool yes = false;
  bool json = false;
};

struct CacheArgs {
  std::variant<CachePruneArgs> sub;
};

struct ViewArgs {
  std::optional<std::string> target;
  std::optional<std::string> run;
  std::optional<std::string> plan;
  std::vector<std::string> inputs;
  std::vector<std::string> routes;
  std::vector<std::string> arg;
  std::optional<std::string> max_usd;
  std::uint16_t port = 0;
  bool open = false;
  bool no_open = false;
  InputFlags input_flags;
};

// The 26 verbs in the order of the command tree.
enum class VerbKind : std::uint8_t {
  Init,
  Start,
  Status,
  Stop,
  Logs,
  Plan,
  Expand,
  Identity,
  Price,
  Schema,
  Nodes,
  Doctor,
  Lock,
  Run,
  Reroll,
  Pick,
  Takes,
  Jobs,
  Project,
  Observe,
  Export,
  Inspect,
  Cancel,
  Runs,
  Cache,
  View,
};

using VerbArgs =
    std::variant<InitArgs, StartArgs, ServiceArgs, LogsArgs, PlanArgs, SchemaArgs, NodesArgs, DoctorArgs,
                 LockArgs, RunArgs, RerollArgs, PickArgs, TakesArgs, JobsArgs, ProjectArgs, ObserveArgs,
                 ExportArgs, InspectArgs, CancelArgs, RunsArgs, CacheArgs, ViewArgs>;

// The chosen verb with its record; status/stop share ServiceArgs and the planning verbs PlanArgs.
struct Verb {
  VerbKind kind;
  VerbArgs args;
};

// The parsed command line.
struct Cli {
  Verb verb;
};

}  // namespace zu::cli
