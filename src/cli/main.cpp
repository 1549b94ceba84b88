#include <malloc.h>

#include <string>
#include <vector>

#include "cli/cli/run_cli.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/handlers/verb_handlers.hpp"

int main(int argc, char** argv) {
  // Large blocks (a long workflow's graph tables) stay mapped apart and go back when freed. By default
  // the threshold rises after the first such free, and a long run's heap then keeps the pages of every
  // graph it built resident beside the next.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  zu::cli::ignore_sigpipe();
  return zu::cli::run_cli(std::vector<std::string>(argv, argv + argc), zu::cli::verb_handlers());
}
