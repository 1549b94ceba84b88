#pragma once
// What the export verb needs of the run export: one call that copies a terminal run into a new folder
// and answers with the result document ("zu-run-export-result-v1") or the refusal document
// ("zu-run-export-error-v1"). The viewer's read model provides the real one; tests hand in a fake.

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::cli {

class RunExporter {
 public:
  virtual ~RunExporter() = default;
  // `run` and `destination` are joined to the working directory already; `output` is --out as typed.
  virtual std::expected<core::JsonValue, core::JsonValue> export_run(const std::filesystem::path& run,
                                                                     const std::filesystem::path& destination,
                                                                     std::string_view output, bool include_values,
                                                                     bool include_diagnostics) const = 0;
};

}  // namespace zu::cli
