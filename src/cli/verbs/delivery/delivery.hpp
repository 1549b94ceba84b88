#pragma once
// Copies of a finished run's outputs to paths the user chose (`--deliver OUTPUT=PATH`): all requests
// planned before anything is written, then each file copied from the store through a private
// temporary file beside its destination and one rename.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/value/value.hpp"
#include "runtime/folder/run_files.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::cli {

// One checked `--deliver` value: the whole text, the output before its first "=", the path after it.
struct DeliveryRequest {
  std::string value;
  std::string output;
  std::string path;
};

// "--deliver <value>: write OUTPUT=PATH" when there is no "=", or it is the first or last character.
core::Result<DeliveryRequest> parse_delivery_request(std::string_view value);

struct DeliveryMissing {
  std::string output;
};
struct DeliveryFile {
  std::string destination;  // the PATH with {key} filled in
  core::FileRef file;
  std::size_t request = 0;  // the position of the request it comes from
};
using DeliveryItem = std::variant<DeliveryMissing, DeliveryFile>;

// Phase 1: what each request writes, in order; refusals name the request's whole value.
core::Result<std::vector<DeliveryItem>> plan_deliveries(const std::vector<DeliveryRequest>& requests,
                                                        const runtime::NamedValues& outputs);

// The part of phase 1 that the plan can already decide: a request without {key} for an output the plan
// knows holds two or more files (known files, and the pending entries of a repeat's collection) is
// refused with phase 1's own message. Counts only the run can know are left to phase 1.
core::Result<void> check_planned_deliveries(const std::vector<DeliveryRequest>& requests,
                                            const core::ValueObject& planned_outputs);

// A folder of the program's own that no delivery writes into, and how a refusal names it ("the run
// folder runs/hero/2025-03-14-1", "the project's cache .zu/cache").
struct KeptFolder {
  std::filesystem::path path;
  std::string named;
};

// Refuses, before the run starts, a request whose PATH lies in one of the folders, the folders on its
// way resolved as the copy would follow them (its own last name is replaced, never followed):
// "--deliver <value>: <PATH> is inside <named>". A PATH with {key} is judged by its folder before the
// first {key}; each destination with its key filled in is judged again before anything is written.
core::Result<void> check_delivery_targets(const std::vector<DeliveryRequest>& requests,
                                          const std::vector<KeptFolder>& kept,
                                          const std::filesystem::path& working_directory);

core::Result<bool> deliver_outputs(const std::vector<DeliveryRequest>& requests, const runtime::NamedValues& outputs,
                                   const runtime::Store& store, const std::filesystem::path& working_directory,
                                   const std::function<void(std::string_view)>& emit,
                                   const std::vector<KeptFolder>& kept = {});

}  // namespace zu::cli
