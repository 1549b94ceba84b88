#include "runtime/step_attempt/line_sink.hpp"

#include <cerrno>

#include <unistd.h>

namespace zu::runtime {

namespace {

class StderrLineSink final : public LineSink {
 public:
  void write_line(std::string_view line) override {
    // A short write to a pipe is finished in further writes; only a full pipe buffer splits a line.
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

}  // namespace

std::shared_ptr<LineSink> stderr_line_sink() {
  static const std::shared_ptr<LineSink> sink = std::make_shared<StderrLineSink>();
  return sink;
}

}  // namespace zu::runtime
