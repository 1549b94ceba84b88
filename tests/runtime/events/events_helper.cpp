// The event log tests' writer process: it opens a log and appends records as fast as it can, saying
// "ready" once the first one is written and "done" after the last, then waits for its standard input
// to close (the test ended) before it exits. It may be killed at any moment.
//   append-loop <path> <count>: node_retry records numbered from 1, padded to varying lengths.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "runtime/events/event_log.hpp"
#include "runtime/events/invocation_id.hpp"

using namespace zu::runtime;

// The same rule as the test's.
static std::size_t padding(std::uint64_t n) { return 40 + (n * 7919) % 400; }

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "append-loop") {
    std::fprintf(stderr, "usage: events_helper append-loop <path> <count>\n");
    return 2;
  }
  auto log = open_event_log(argv[2], new_invocation_id(), std::string(64, 'e'));
  if (!log) {
    std::fprintf(stderr, "open: %s\n", log.error().message().c_str());
    return 1;
  }
  const std::uint32_t count = static_cast<std::uint32_t>(std::stoul(argv[3]));
  for (std::uint32_t n = 1; n <= count; ++n) {
    events::NodeRetry record{"writer", n, std::string(padding(n), 'x')};
    if (!append_run_event(**log, record)) return 1;
    if (n == 1) (void)!::write(1, "ready\n", 6);
  }
  (void)!::write(1, "done\n", 5);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
