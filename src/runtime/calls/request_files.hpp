#pragma once
// The files a capability request names, checked against the files the step attempt was handed: each
// `{"file": <digest>}` must name one of them, and no other object may take the shape of the engine's
// own marker values. Paths in messages start at "request".

#include <expected>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/value/value.hpp"
#include "runtime/step_attempt/run_file_table.hpp"

namespace zu::runtime {

struct RequestFilesFailure {
  enum class Kind { UnknownFile, ReservedShape };
  Kind kind;
  std::string message;
};

// The distinct files, in order of first appearance; the first failure ends the walk. `label` names the
// value's top in messages.
std::expected<std::vector<core::FileRef>, RequestFilesFailure> collect_request_files(const core::JsonValue& request,
                                                                                     const RunFileTable& files,
                                                                                     std::string label = "request");

}  // namespace zu::runtime
