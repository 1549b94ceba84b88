#pragma once
// Building the argument records from the parser's matches, and what a verb reads back from its record
// by the command table: which options were given, and the conflicts the verb reports itself.

#include <expected>
#include <span>
#include <string>
#include <type_traits>

#include "cli/cli/args.hpp"
#include "cli/cli/command_table.hpp"
#include "cli/cli/command_tree.hpp"
#include "core/error/error_record.hpp"

namespace zu::cli {

// A usage error about the command at `command_path` ("run", "takes mv"; "" for the top).
struct RecordError {
  std::string message;
  std::string command_path;
};

// The verb and its record, values moved out of the matches of the top command.
std::expected<Cli, RecordError> cli_from_matches(Matches&& top);

// Whether the record holds the option as given: a flag set, a value or a list present; a field that
// always holds a value (a count, a port with its parser default) counts as given. `record` is of the
// type whose row this is.
bool option_given_at(const void* record, const OptionDecl& row);
template <class Record>
  requires std::is_class_v<Record>
bool option_given(const Record& record, const OptionDecl& row) {
  return row.field.record == record_tag<Record> && option_given_at(&record, row);
}

// The first of the rows' `verb_conflicts` the record holds: "<option> cannot be used with <other>",
// rows in table order and each row's conflicts in their order.
core::Result<void> check_verb_conflicts_at(std::span<const OptionDecl> rows, const void* record);
template <class Record>
  requires std::is_class_v<Record>
core::Result<void> check_verb_conflicts(const Record& record) {
  return check_verb_conflicts_at(options_of<Record>(), &record);
}

}  // namespace zu::cli
