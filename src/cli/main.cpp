/*
 * Ignores SIGPIPE before any verb runs, then hands the arguments and handlers to run_cli.
 */
#include <string>
#include <vector>

#include "cli/cli/run_cli.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/handlers/verb_handlers.hpp"

int main(int argc, char** argv) {
  zu::cli::ignore_sigpipe();
  return zu::cli::run_cli(std::vector<std::string>(argv, argv + argc), zu::cli::verb_handlers());
}
