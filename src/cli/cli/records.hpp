#pragma once
// Building the argument records from the parser's matches.

#include <expected>
#include <string>

#include "cli/cli/args.hpp"
#include "cli/cli/command_tree.hpp"

namespace zu::cli {

// A usage error about the command at `command_path` ("run", "takes mv"; "" for the top).
struct RecordError {
  std::string message;
  std::string command_path;
};

// The verb and its record, values moved out of the matches of the top command.
std::expected<Cli, RecordError> cli_from_matches(Matches&& top);

}  // namespace zu::cli
