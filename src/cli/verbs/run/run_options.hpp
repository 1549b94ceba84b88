#pragma once
// The checks `run` makes of its options before it loads anything, in their fixed order, and the
// checked forms they leave: the stand-in (a socket on standard input held by an owned descriptor, or
// a Python file and function), the amounts and the delivery requests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli/args.hpp"
#include "cli/verbs/delivery/delivery.hpp"
#include "cli/verbs/verb_support.hpp"
#include "core/error/error_record.hpp"
#include "core/money/money.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::cli {

struct StandInSocket {
  core::UniqueFd fd;  // a close-on-exec copy of standard input, 3 or above
};
struct StandInFunction {
  std::string file;              // as given, before "#"
  std::filesystem::path path;    // joined to the working directory
  std::string function;
};
using StandInSpec = std::variant<std::monostate, StandInSocket, StandInFunction>;

// Duplicates the descriptor (close-on-exec, from 3) and keeps the copy when it is a Unix-domain
// socket (or one whose address is empty); else "--stand-in - needs the stand-in's socket on standard
// input" and the copy is closed.
core::Result<StandInSocket> take_stand_in_socket(int fd);

struct CheckedRunOptions {
  std::filesystem::path working_directory;
  StandInSpec stand_in;
  OptionAmounts amounts;  // --max-usd, --yes-up-to
  std::vector<DeliveryRequest> deliveries;
};

// Steps that need no project: run names, the working directory, the conflicts the verb reports itself
// (--stand-in with --live or --yes-up-to), --stand-in, the amounts, --deliver.
// `stdin_fd` is what `--stand-in -` takes (standard input outside tests).
core::Result<CheckedRunOptions> check_run_options(const RunArgs& args, int stdin_fd = 0);

// Every request names a declared output: "--deliver <value>: the workflow declares no outputs", or
// "--deliver <value>: name one of <sorted names>".
core::Result<void> check_delivery_names(const std::vector<DeliveryRequest>& requests,
                                        const std::vector<std::string>& declared);

}  // namespace zu::cli
