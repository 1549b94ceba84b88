/*
 * Turns a raw wait status into words by taking its bits apart by hand: the low seven bits hold the
 * ending signal, and when they are zero the next byte holds the exit code.
 */
#include "runtime/host/exit_status.hpp"

#include <string_view>

namespace zu::runtime {

namespace {

std::string_view signal_name(int signal) {
  switch (signal) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 3: return "SIGQUIT";
    case 4: return "SIGILL";
    case 5: return "SIGTRAP";
    case 6: return "SIGABRT";
    case 7: return "SIGBUS";
    case 8: return "SIGFPE";
    case 9: return "SIGKILL";
    case 10: return "SIGUSR1";
    case 11: return "SIGSEGV";
    case 12: return "SIGUSR2";
    case 13: return "SIGPIPE";
    case 14: return "SIGALRM";
    case 15: return "SIGTERM";
    case 24: return "SIGXCPU";
    case 25: return "SIGXFSZ";
    case 31: return "SIGSYS";
    default: return {};
  }
}

}  // namespace

std::string describe_exit_status(std::optional<int> raw_status) {
  if (!raw_status) return "exited";
  int s = *raw_status;
  // The mask drops the core-dump bit 0x80: 137 & 0x7f is 9, SIGKILL. Status 256 masks to 0, and
  // 256 >> 8 gives exit status 1.
  int signal = s & 0x7f;
  if (signal == 0) return "exited with status " + std::to_string((s >> 8) & 0xff);
  if (signal == 0x7f) return "exited";  // stopped, not ended
  std::string text = "was killed by signal " + std::to_string(signal);
  if (std::string_view name = signal_name(signal); !name.empty()) text += " (" + std::string(name) + ")";
  return text;
}

}  // namespace zu::runtime
