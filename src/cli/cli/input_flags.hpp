#pragma once
// The workflow input flags of `run`, the planning verbs and `view`: a workflow declares its own inputs,
// so every argument after the verb that is not the verb's own business is set apart before parsing.

#include <expected>
#include <string>
#include <vector>

#include <tsl/ordered_map.h>

#include "cli/cli/args.hpp"

namespace zu::cli {

struct SplitArguments {
  std::vector<std::string> parser_args;  // the program path and the verb first
  InputFlags input_flags;
};

// Never fails: what stays is checked by the parser, what moves by the input binder.
SplitArguments split_input_flags(std::vector<std::string> args);

// The builder arguments: insertion-ordered, a repeated name keeps its place and takes the last value.
using BuilderArgs = tsl::ordered_map<std::string, std::string>;

// The values of `--arg`: "--arg <value>: write NAME=VALUE" for a value without "=" or with an empty name.
std::expected<BuilderArgs, std::string> parse_builder_args(const std::vector<std::string>& values);

}  // namespace zu::cli
