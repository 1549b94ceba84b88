#pragma once
// The command line parsed against the command table: either the matches of the chosen verb path, or
// the text the parser stops with (help and version on standard output with 0, usage errors on
// standard error with 2).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/print/invoker.hpp"

namespace zu::cli {

// Where parsing ended without a command line to run.
struct ParseStop {
  std::uint8_t status = 2;
  std::string text;
  bool to_stdout = false;
};

// One option's values: every occurrence in order (a parser default when absent), or a flag's presence.
struct OptionMatch {
  bool given = false;
  std::vector<std::string> values;
};

// The matches of one command: its options by id, and the sub-verb chosen under it.
struct Matches {
  std::string command;
  std::vector<std::pair<std::string_view, OptionMatch>> options;
  std::unique_ptr<Matches> sub;

  OptionMatch* find(std::string_view id);
};

class CommandTree {
 public:
  // The whole tree; usage lines and help pages name the program as the invoker does.
  static std::unique_ptr<CommandTree> build(Invoker invoker);
  virtual ~CommandTree() = default;

  // The arguments after the program path, the verb first.
  virtual std::expected<Matches, ParseStop> parse(const std::vector<std::string>& args) = 0;
  // A usage error about the command at that path ("", "run", "takes mv"), in the parser's layout.
  virtual ParseStop usage_error(std::string_view message, std::string_view command_path) const = 0;
};

}  // namespace zu::cli
