/*
 * Turns the parser's matches into the typed record of the chosen verb, and checks a filled record
 * for options that exclude each other. cli_from_matches finds the verb by name in the command
 * table, build_verb picks the record type for its kind, and Fields fills that record row by row
 * through the untyped member addresses the rows supply. Values are moved out of the matches, so a
 * match tree can be converted only once. Errors carry the path of the command they belong to,
 * empty for the program itself.
 */
#include "cli/cli/records.hpp"

#include <optional>
#include <type_traits>

#include "cli/cli/command_table.hpp"
#include "cli/cli/value_parsers.hpp"

namespace zu::cli {

namespace {

constexpr std::string_view kMissingSubcommand = "a subcommand is required but one was not provided";

std::string unknown_subcommand(std::string_view name) {
  return "the subcommand '" + std::string(name) + "' wasn't recognized";
}

// Takes field values out of one command's matches into its record, row by row of the command table;
// the first failure is kept and later fields keep empty values, so a record is checked once at the end.
class Fields {
 public:
  // Keeps a reference to the matches, which must outlive this object; the path goes into every
  // error it makes.
  Fields(Matches& matches, std::string path) : matches_(matches), path_(std::move(path)) {}

  template <typename Record>
  std::expected<Record, RecordError> record(std::span<const OptionDecl> rows) {
    Record record;
    for (const OptionDecl& row : rows) {
      // The table checks its rows against the records when it compiles; this is the verb's choice of record.
      if (row.field.record != record_tag<Record>)
        return std::unexpected(
            RecordError{"the command table fills another record with " + std::string(row.id), path_});
      // The row gives the address of its member inside this record, and fill writes the value
      // there.
      fill(row, row.field.at(&record));
    }
    // Looked at after the loop, so with several bad options the one reported is the first in table
    // order, not in command-line order.
    if (error_) return std::unexpected(std::move(*error_));
    return record;
  }

 private:
  // The casts check nothing themselves: the row's kind must name the exact type of the member it
  // points to, or the write would damage the record.
  void fill(const OptionDecl& row, void* at) {
    const std::string_view id = row.id;
    switch (row.field.kind) {
      case FieldKind::Text: *static_cast<std::string*>(at) = text(id); break;
      case FieldKind::OptionalText: *static_cast<std::optional<std::string>*>(at) = optional_text(id); break;
      case FieldKind::List: *static_cast<std::vector<std::string>*>(at) = list(id); break;
      case FieldKind::Flag: *static_cast<bool*>(at) = flag(id); break;
      case FieldKind::Count: *static_cast<std::size_t*>(at) = count(id); break;
      case FieldKind::Port: *static_cast<std::uint16_t*>(at) = port(id); break;
      case FieldKind::OptionalPort:
        *static_cast<std::optional<std::uint16_t>*>(at) = optional_port(id);
        break;
      case FieldKind::Duration: *static_cast<std::optional<std::uint64_t>*>(at) = duration(id); break;
    }
  }

  // An option given several times takes its last occurrence: the values a, b give b. Having no
  // value is an error, because a plain string field cannot say that it is absent. The value is
  // moved out, so an id can be read only once.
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
    // An id the matches do not hold is an error, while a known option without values is simply
    // absent.
    if (m == nullptr) return missing(id), std::nullopt;
    if (m->values.empty()) return std::nullopt;
    return std::move(m->values.back());
  }
  // Takes all occurrences in order; an option that is known but was not given yields an empty list
  // without an error.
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
    // After a missing value text returns an empty string, and stopping here keeps parse_count from
    // replacing that case with a parse of nothing. An error left by an earlier field stops the
    // parse as well.
    if (error_) return 0;
    auto n = parse_count(value);
    if (!n) return fail_value(id, n.error()), 0;
    return *n;
  }
  std::optional<std::uint16_t> optional_port(std::string_view id) {
    auto value = optional_text(id);
    // Both an absent and a missing option end here; for the missing one optional_text has already
    // recorded the error.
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
  // An absent duration stays nullopt rather than becoming 0, so the record keeps the two apart.
  std::optional<std::uint64_t> duration(std::string_view id) {
    auto value = optional_text(id);
    if (!value) return std::nullopt;
    auto seconds = parse_timeout(*value);
    if (!seconds) return fail_value(id, seconds.error()), std::nullopt;
    return *seconds;
  }

  OptionMatch* present(std::string_view id) { return matches_.find(id); }
  void missing(std::string_view id) {
    if (!error_)
      error_ = RecordError{"the following required argument was not provided: " + std::string(id), path_};
  }
  // Puts the id before the parser's reason so that the message names the option.
  void fail_value(std::string_view id, const std::string& why) {
    if (!error_) error_ = RecordError{std::string(id) + ": " + why, path_};
  }

  Matches& matches_;
  std::string path_;
  std::optional<RecordError> error_;
};

// The record of one command from its matches, by the command's rows.
template <typename Record>
std::expected<Record, RecordError> record_of(Matches& m, const CommandDecl& command, std::string path) {
  return Fields(m, std::move(path)).record<Record>(command.options);
}

// The record of the sub-verb matched under a verb that requires one, wrapped as the verb holds it.
template <typename Wrapper, typename... Subs>
std::expected<Wrapper, RecordError> sub_record(Matches& verb, const CommandDecl& command) {
  if (!verb.sub)
    return std::unexpected(RecordError{std::string(kMissingSubcommand), std::string(command.name)});
  Matches& m = *verb.sub;
  // Equal counts keep the row index used in try_sub inside command.subs.
  if (command.subs.size() != sizeof...(Subs))
    return std::unexpected(RecordError{
        "the command table and the record of " + std::string(command.name) + " name other sub-verbs",
        std::string(command.name)});
  // The outer optional is empty while no sub-verb name has matched; once filled, it holds either
  // the wrapped record or the error from building it.
  std::optional<std::expected<Wrapper, RecordError>> built;
  std::size_t i = 0;
  auto try_sub = [&]<typename Sub>(std::type_identity<Sub>) {
    // The index advances for every type, even after a match, so that the nth type is paired with
    // the nth row. The order of Subs must therefore follow the table: for takes, List goes with
    // row 0 and Mv with row 1.
    const CommandDecl& sub = command.subs[i++];
    if (built || sub.name != m.command) return;
    // The path joins both names, as in "takes mv", so an error is tied to the sub-verb and not to
    // its parent.
    auto record = record_of<Sub>(m, sub, std::string(command.name) + " " + std::string(sub.name));
    if (record)
      built.emplace(Wrapper{std::move(*record)});
    else
      built.emplace(std::unexpected(std::move(record).error()));
  };
  (try_sub(std::type_identity<Subs>{}), ...);
  if (built) return std::move(*built);
  return std::unexpected(RecordError{unknown_subcommand(m.command), std::string(command.name)});
}

// Wraps a record (or its error) into the verb.
template <typename Record>
std::expected<Cli, RecordError> verb_of(VerbKind kind, std::expected<Record, RecordError> record) {
  if (!record) return std::unexpected(std::move(record).error());
  // The kind is kept beside the record because the record type alone does not identify the verb:
  // Status and Stop both hold ServiceArgs.
  return Cli{Verb{kind, VerbArgs(std::move(*record))}};
}

// Fixes the record type for each kind. dispatch_verb reads the same type back with std::get, so
// the two switches must change together.
std::expected<Cli, RecordError> build_verb(VerbKind kind, Matches& m, const CommandDecl& c) {
  using K = VerbKind;
  switch (kind) {
    case K::Init: return verb_of(kind, record_of<InitArgs>(m, c, m.command));
    case K::Start: return verb_of(kind, record_of<StartArgs>(m, c, m.command));
    case K::Status:
    case K::Stop: return verb_of(kind, record_of<ServiceArgs>(m, c, m.command));
    case K::Logs: return verb_of(kind, record_of<LogsArgs>(m, c, m.command));
    case K::Plan:
    case K::Expand:
    case K::Identity:
    case K::Price: return verb_of(kind, record_of<PlanArgs>(m, c, m.command));
    case K::Schema: return verb_of(kind, record_of<SchemaArgs>(m, c, m.command));
    case K::Nodes: return verb_of(kind, record_of<NodesArgs>(m, c, m.command));
    case K::Doctor: return verb_of(kind, record_of<DoctorArgs>(m, c, m.command));
    case K::Lock: return verb_of(kind, record_of<LockArgs>(m, c, m.command));
    case K::Run: return verb_of(kind, record_of<RunArgs>(m, c, m.command));
    case K::Reroll: return verb_of(kind, record_of<RerollArgs>(m, c, m.command));
    case K::Pick: return verb_of(kind, record_of<PickArgs>(m, c, m.command));
    // Here the verb's record wraps that of a sub-verb; the types after the wrapper stand in the
    // order of the table's sub-verb rows.
    case K::Takes: return verb_of(kind, sub_record<TakesArgs, TakesArgs::List, TakesArgs::Mv>(m, c));
    case K::Jobs: return verb_of(kind, record_of<JobsArgs>(m, c, m.command));
    case K::Project: return verb_of(kind, record_of<ProjectArgs>(m, c, m.command));
    case K::Observe: return verb_of(kind, record_of<ObserveArgs>(m, c, m.command));
    case K::Export: return verb_of(kind, record_of<ExportArgs>(m, c, m.command));
    case K::Inspect: return verb_of(kind, record_of<InspectArgs>(m, c, m.command));
    case K::Cancel: return verb_of(kind, record_of<CancelArgs>(m, c, m.command));
    case K::Runs: return verb_of(kind, sub_record<RunsArgs, RunsListArgs, RunsRemoveArgs>(m, c));
    case K::Cache: return verb_of(kind, sub_record<CacheArgs, CachePruneArgs>(m, c));
    case K::View: return verb_of(kind, record_of<ViewArgs>(m, c, m.command));
  }
  return std::unexpected(RecordError{unknown_subcommand(m.command), ""});
}

}  // namespace

// Reads presence back from the record by the row's kind. An empty text or list counts as not
// given, but an optional text holding an empty string counts as given.
bool option_given_at(const void* record, const OptionDecl& row) {
  // The cast only fits the signature of at; the member is read and not changed.
  const void* at = row.field.at(const_cast<void*>(record));
  switch (row.field.kind) {
    case FieldKind::Text: return !static_cast<const std::string*>(at)->empty();
    case FieldKind::OptionalText: return static_cast<const std::optional<std::string>*>(at)->has_value();
    case FieldKind::List: return !static_cast<const std::vector<std::string>*>(at)->empty();
    case FieldKind::Flag: return *static_cast<const bool*>(at);
    case FieldKind::OptionalPort: return static_cast<const std::optional<std::uint16_t>*>(at)->has_value();
    case FieldKind::Duration: return static_cast<const std::optional<std::uint64_t>*>(at)->has_value();
    // These fields have no absent state, so a default counts as given too, and a conflict naming
    // such a row applies at any value.
    case FieldKind::Count:
    case FieldKind::Port: return true;
  }
  return false;
}

// A conflict needs declaring on only one of the two rows, since each given row is compared with
// all the others. If --a names --b and both are given, the text is "--a cannot be used with --b"
// whatever their order on the command line.
core::Result<void> check_verb_conflicts_at(std::span<const OptionDecl> rows, const void* record) {
  for (const OptionDecl& row : rows) {
    if (row.verb_conflicts.empty() || !option_given_at(record, row)) continue;
    // Holds the first id of the list that was given; later ids do not replace it, so one conflict
    // is reported.
    const OptionDecl* given = nullptr;
    for_each_id(row.verb_conflicts, [&](std::string_view id) {
      for (const OptionDecl& other : rows)
        if (!given && other.id == id && option_given_at(record, other)) given = &other;
    });
    if (given)
      return core::fail(core::ErrorClass::Command,
                        std::string(row.long_name) + " cannot be used with " + std::string(given->long_name));
  }
  return {};
}

std::expected<Cli, RecordError> cli_from_matches(Matches&& top) {
  if (!top.sub) return std::unexpected(RecordError{std::string(kMissingSubcommand), ""});
  Matches& verb = *top.sub;
  auto verbs = verb_decls();
  // The row index becomes the kind, so the table must list the verbs in the order of VerbKind: a
  // match at row 2 gives the kind whose value is 2.
  for (std::size_t i = 0; i < verbs.size(); ++i)
    if (verbs[i].name == verb.command) return build_verb(static_cast<VerbKind>(i), verb, verbs[i]);
  return std::unexpected(RecordError{unknown_subcommand(verb.command), ""});
}

}  // namespace zu::cli
