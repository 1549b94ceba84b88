#pragma once
// The program's main routine: from the process arguments to the exit status.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "cli/cli/args.hpp"
#include "cli/cli/command_tree.hpp"
#include "cli/cli/dispatch.hpp"
#include "cli/print/invoker.hpp"

namespace zu::cli {

inline constexpr std::size_t kVerbStackSize = 256u << 20;

struct CliOptions {
  // The verb thread's stack; the verb runs on the main thread when the thread cannot be started.
  std::size_t verb_stack_size = kVerbStackSize;
};

// The process arguments, the program path first; the result is the exit status.
std::uint8_t run_cli(std::vector<std::string> args, const VerbHandlers& handlers,
                     const CliOptions& options = {});

// Parses the arguments the parser sees (program path and verb first, input flags already set apart)
// into the verb and its record, or the text and status the parser stops with.
std::expected<Cli, ParseStop> parse_cli(const std::vector<std::string>& parser_args, Invoker invoker);

// Starts the detached thread "zezuv-ud-browser" that waits for a browser opener and says so when it
// fails; nothing else depends on it.
void watch_browser(pid_t opener);

}  // namespace zu::cli
