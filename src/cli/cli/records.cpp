#include "cli/cli/records.hpp"

#include <optional>

#include "cli/cli/command_table.hpp"
#include "cli/cli/value_parsers.hpp"

namespace zu::cli {

namespace {

constexpr std::string_view kMissingSubcommand = "a subcommand is required but one was not provided";

std::string unknown_subcommand(std::string_view name) {
  return "the subcommand '" + std::string(name) + "' wasn't recognized";
}

// Takes field values out of one command's matches; the first failure is kept and later reads yield
// empty values, so a builder reads every field in one line and checks once at the end.
class Fields {
 public:
  Fields(Matches& matches, std::string path) : matches_(matches), path_(std::move(path)) {}

  std::string text(std::string_view id) {
    OptionMatch* m = present(id);
    if (m == nullptr || m->values.empty()) {
      missing(id);
      return {};
    }
    return std::move(m->values.back());
  }
  std::optional<std::string> optional_text(std::string_view id) {
    OptionMatch* m = present(id);
    if (m == nullptr) return missing(id), std::nullopt;
    if (m->values.empty()) return std::nullopt;
    return std::move(m->values.back());
  }
  std::vector<std::string> list(std::string_view id) {
    OptionMatch* m = present(id);
    if (m == nullptr) return missing(id), std::vector<std::string>{};
    return std::move(m->values);
  }
  bool flag(std::string_view id) {
    OptionMatch* m = present(id);
    if (m == nullptr) return missing(id), false;
    return m->given;
  }
  std::size_t count(std::string_view id) {
    std::string value = text(id);
    if (error_) return 0;
    auto n = parse_count(value);
    if (!n) return fail_value(id, n.error()), 0;
    return *n;
  }
  std::optional<std::uint16_t> optional_port(std::string_view id) {
    auto value = optional_text(id);
    if (!value) return std::nullopt;
    auto port = parse_port(*value);
    if (!port) return fail_value(id, port.error()), std::nullopt;
    return *port;
  }
  std::uint16_t port(std::string_view id) {
    std::string value = text(id);
    if (error_) return 0;
    auto port = parse_port(value);
    if (!port) return fail_value(id, port.error()), 0;
    return *port;
  }
  std::optional<std::uint64_t> duration(std::string_view id) {
    auto value = optional_text(id);
    if (!value) return std::nullopt;
    auto seconds = parse_timeout(*value);
    if (!seconds) return fail_value(id, seconds.error()), std::nullopt;
    return *seconds;
  }

  template <typename Record>
  std::expected<Record, RecordError> done(Record record) {
    if (error_) return std::unexpected(std::move(*error_));
    return record;
  }

 private:
  OptionMatch* present(std::string_view id) { return matches_.find(id); }
  void missing(std::string_view id) {
    if (!error_)
      error_ = RecordError{"the following required argument was not provided: " + std::string(id), path_};
  }
  void fail_value(std::string_view id, const std::string& why) {
    if (!error_) error_ = RecordError{std::string(id) + ": " + why, path_};
  }

  Matches& matches_;
  std::string path_;
  std::optional<RecordError> error_;
};

std::expected<PlanArgs, RecordError> plan_args(Fields f) {
  PlanArgs a;
  a.target = f.text("target");
  a.inputs = f.list("inputs");
  a.routes = f.list("routes");
  a.arg = f.list("arg");
  a.max_usd = f.optional_text("max_usd");
  a.check = f.flag("check");
  a.json = f.flag("json");
  a.expect_cached = f.flag("expect_cached");
  a.open = f.flag("open");
  a.standalone = f.flag("standalone");
  return f.done(std::move(a));
}

std::expected<RunArgs, RecordError> run_args(Fields f) {
  RunArgs a;
  a.target = f.text("target");
  a.inputs = f.list("inputs");
  a.routes = f.list("routes");
  a.arg = f.list("arg");
  a.max_usd = f.optional_text("max_usd");
  a.live = f.flag("live");
  a.yes_up_to = f.optional_text("yes_up_to");
  a.deliver = f.list("deliver");
  a.run = f.optional_text("run");
  a.name = f.optional_text("name");
  a.resume = f.optional_text("resume");
  a.stand_in = f.optional_text("stand_in");
  a.standalone = f.flag("standalone");
  a.no_view = f.flag("no_view");
  a.open = f.flag("open");
  return f.done(std::move(a));
}

std::expected<ViewArgs, RecordError> view_args(Fields f) {
  ViewArgs a;
  a.target = f.optional_text("target");
  a.run = f.optional_text("run");
  a.plan = f.optional_text("plan");
  a.inputs = f.list("inputs");
  a.routes = f.list("routes");
  a.arg = f.list("arg");
  a.max_usd = f.optional_text("max_usd");
  a.port = f.port("port");
  a.open = f.flag("open");
  a.no_open = f.flag("no_open");
  return f.done(std::move(a));
}

// The matches of the sub-verb under a verb that requires one.
std::expected<Matches*, RecordError> sub_matches(Matches& verb, std::string_view path) {
  if (!verb.sub) return std::unexpected(RecordError{std::string(kMissingSubcommand), std::string(path)});
  return verb.sub.get();
}

std::expected<TakesArgs, RecordError> takes_args(Matches& verb) {
  auto sub = sub_matches(verb, "takes");
  if (!sub) return std::unexpected(sub.error());
  Matches& m = **sub;
  if (m.command == "list") {
    Fields f(m, "takes list");
    TakesArgs::List list{f.text("target")};
    return f.done(TakesArgs{std::move(list)});
  }
  if (m.command == "mv") {
    Fields f(m, "takes mv");
    TakesArgs::Mv mv;
    mv.target = f.text("target");
    mv.old = f.text("old");
    mv.new_ = f.text("new");
    return f.done(TakesArgs{std::move(mv)});
  }
  return std::unexpected(RecordError{unknown_subcommand(m.command), "takes"});
}

std::expected<RunsArgs, RecordError> runs_args(Matches& verb) {
  auto sub = sub_matches(verb, "runs");
  if (!sub) return std::unexpected(sub.error());
  Matches& m = **sub;
  if (m.command == "list") {
    Fields f(m, "runs list");
    RunsListArgs a;
    a.workflow = f.optional_text("workflow");
    a.json = f.flag("json");
    return f.done(RunsArgs{std::move(a)});
  }
  if (m.command == "remove") {
    Fields f(m, "runs remove");
    RunsRemoveArgs a;
    a.runs = f.list("runs");
    a.workflow = f.optional_text("workflow");
    a.state = f.list("state");
    a.before = f.optional_text("before");
    a.yes = f.flag("yes");
    a.json = f.flag("json");
    return f.done(RunsArgs{std::move(a)});
  }
  return std::unexpected(RecordError{unknown_subcommand(m.command), "runs"});
}

std::expected<CacheArgs, RecordError> cache_args(Matches& verb) {
  auto sub = sub_matches(verb, "cache");
  if (!sub) return std::unexpected(sub.error());
  Matches& m = **sub;
  if (m.command != "prune") return std::unexpected(RecordError{unknown_subcommand(m.command), "cache"});
  Fields f(m, "cache prune");
  CachePruneArgs a;
  a.forget_user = f.list("forget_user");
  a.yes = f.flag("yes");
  a.json = f.flag("json");
  return f.done(CacheArgs{std::move(a)});
}

// Wraps a record (or its error) into the verb.
template <typename Record>
std::expected<Cli, RecordError> verb_of(VerbKind kind, std::expected<Record, RecordError> record) {
  if (!record) return std::unexpected(std::move(record).error());
  return Cli{Verb{kind, VerbArgs(std::move(*record))}};
}

std::expected<Cli, RecordError> build_verb(VerbKind kind, Matches& m) {
  Fields f(m, m.command);
  switch (kind) {
    case VerbKind::Init: {
      InitArgs a;
      a.directory = f.optional_text("directory");
      a.json = f.flag("json");
      return verb_of(kind, f.done(std::move(a)));
    }
    case VerbKind::Start: {
      StartArgs a;
      a.project = f.optional_text("project");
      a.port = f.optional_port("port");
      a.background = f.flag("background");
      a.open = f.flag("open");
      a.json = f.flag("json");
      return verb_of(kind, f.done(std::move(a)));
    }
    case VerbKind::Status:
    case VerbKind::Stop: {
      ServiceArgs a;
      a.project = f.optional_text("project");
      a.json = f.flag("json");
      return verb_of(kind, f.done(std::move(a)));
    }
    case VerbKind::Logs: {
      LogsArgs a;
      a.project = f.optional_text("project");
      a.lines = f.count("lines");
      return verb_of(kind, f.done(std::move(a)));
    }
    case VerbKind::Plan:
    case VerbKind::Expand:
    case VerbKind::Identity:
    case VerbKind::Price: return verb_of(kind, plan_args(std::move(f)));
    case VerbKind::Schema: return verb_of(kind, f.done(SchemaArgs{f.text("target")}));
    case VerbKind::Nodes: return verb_of(kind, f.done(NodesArgs{f.optional_text("type_")}));
    case VerbKind::Doctor: return verb_of(kind, f.done(DoctorArgs{f.optional_text("target")}));
    case VerbKind::Lock: {
      LockArgs a;
      a.where = f.optional_text("where");
      a.same = f.list("same");
      a.check = f.flag("check");
      return verb_of(kind, f.done(std::move(a)));
    }
    case VerbKind::Run: return verb_of(kind, run_args(std::move(f)));
    case VerbKind::Reroll: {
      RerollArgs a;
      a.run = f.text("run");
      a.step = f.text("step");
      a.live = f.flag("live");
      return verb_of(kind, f.done(std::move(a)));
    }
    case VerbKind::Pick: {
      PickArgs a;
      a.run = f.text("run");
      a.step = f.text("step");
      a.take = f.text("take");
      return verb_of(kind, f.done(std::move(a)));
    }
    case VerbKind::Takes: return verb_of(kind, takes_args(m));
    case VerbKind::Jobs: return verb_of(kind, f.done(JobsArgs{f.optional_text("forget")}));
    case VerbKind::Project: return verb_of(kind, f.done(ProjectArgs{f.text("run")}));
    case VerbKind::Observe: {
      ObserveArgs a;
      a.run = f.text("run");
      a.after = f.optional_text("after");
      a.limit = f.count("limit");
      a.snapshot = f.flag("snapshot");
      return verb_of(kind, f.done(std::move(a)));
    }
    case VerbKind::Export: {
      ExportArgs a;
      a.run = f.text("run");
      a.out = f.text("out");
      a.include_values = f.flag("include_values");
      a.include_diagnostics = f.flag("include_diagnostics");
      a.json = f.flag("json");
      return verb_of(kind, f.done(std::move(a)));
    }
    case VerbKind::Inspect: {
      InspectArgs a;
      a.run = f.text("run");
      a.verify = f.flag("verify");
      a.json = f.flag("json");
      a.control = f.flag("control");
      a.open = f.flag("open");
      a.standalone = f.flag("standalone");
      return verb_of(kind, f.done(std::move(a)));
    }
    case VerbKind::Cancel: {
      CancelArgs a;
      a.run = f.text("run");
      a.invocation = f.optional_text("invocation");
      a.wait = f.flag("wait");
      a.timeout = f.duration("timeout");
      a.json = f.flag("json");
      a.source = f.text("source");
      return verb_of(kind, f.done(std::move(a)));
    }
    case VerbKind::Runs: return verb_of(kind, runs_args(m));
    case VerbKind::Cache: return verb_of(kind, cache_args(m));
    case VerbKind::View: return verb_of(kind, view_args(std::move(f)));
  }
  return std::unexpected(RecordError{unknown_subcommand(m.command), ""});
}

}  // namespace

std::expected<Cli, RecordError> cli_from_matches(Matches&& top) {
  if (!top.sub) return std::unexpected(RecordError{std::string(kMissingSubcommand), ""});
  Matches& verb = *top.sub;
  auto verbs = verb_decls();
  for (std::size_t i = 0; i < verbs.size(); ++i)
    if (verbs[i].name == verb.command) return build_verb(static_cast<VerbKind>(i), verb);
  return std::unexpected(RecordError{unknown_subcommand(verb.command), ""});
}

}  // namespace zu::cli
