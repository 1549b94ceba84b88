#pragma once
// Where the engine's progress and warning lines go while a step runs: standard error, one write per
// line so lines of steps running at once never interleave. Tests put a sink of their own in its place.

#include <memory>
#include <string_view>

namespace zu::runtime {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // One whole line, its line feed included.
  virtual void write_line(std::string_view line) = 0;
};

// Standard error; a failed write is dropped.
std::shared_ptr<LineSink> stderr_line_sink();

}  // namespace zu::runtime
