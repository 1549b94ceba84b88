#pragma once
// How a run is started again: the record `run` keeps in its `run_started` event, and the "next" line
// rebuilt from it later, relative to the user's working directory and quoted for a POSIX shell. Where
// the record cannot be used the line is a plain sentence instead of a command.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli/args.hpp"
#include "cli/verbs/verb_support.hpp"
#include "core/json/json.hpp"
#include "core/project/project_file.hpp"

namespace zu::cli {

// The text as it is when every character is a letter, a digit or one of `_./:=@%+,-` and it does not
// begin with "="; otherwise single-quoted, an inner quote written '\''.
std::string shell_quote(std::string_view text);
// As shell_quote, with "./" put before a text beginning with "-" so it never reads as an option.
std::string shell_word(std::string_view text);

// The record of how the run was started: a member for each option the command table marks as kept
// (`Repeat`), the amounts as the verb read them. None when the run cannot be repeated from a command
// line (an SDK drives the run, input flags, an option marked `Never` such as builder arguments or a
// stand-in, files outside the project).
std::optional<core::JsonValue> build_repeat_command(const RunArgs& args, const OptionAmounts& amounts,
                                                    const core::Project& project, std::string_view workflow_id,
                                                    const std::filesystem::path& cwd);

// The "next" row: the command that repeats the run, or "run <workflow id> again with the same inputs
// and options". The record's members are those the table keeps, read in table order. A word holding a
// control character gives the sentence: it would not paste as itself.
std::string rebuild_run_command(const std::optional<std::filesystem::path>& project_root, std::string_view workflow_id,
                                const std::vector<core::JsonValue>& events, const std::filesystem::path& cwd);

}  // namespace zu::cli
