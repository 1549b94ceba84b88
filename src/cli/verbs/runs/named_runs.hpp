#pragma once
// Runs with a name their user chose: where a named run folder lies below the runs folder, its creation
// and resumption, the read-only reading of a run folder's identity, and the bounded lookup of a run by
// workflow id or WORKFLOW_ID/NAME.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error_record.hpp"

namespace zu::cli {

// Who a run folder says it is, read without creating, locking or repairing anything.
struct RunIdentity {
  std::filesystem::path folder;  // as given
  std::string workflow_id;
  std::string workflow_file;  // empty when the plan has none
  std::string created_at;     // RFC 3339 UTC with milliseconds: byte order is time order
  std::optional<std::string> name;
};

// A lookup's time limit: it has expired once `limit` has passed since `start`.
struct LookupDeadline {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::duration limit{};
  bool expired() const { return std::chrono::steady_clock::now() - start >= limit; }
};

// RUNS/<sanitized id>/named-<sha256 of the workflow file>/<name>-<sha256 of the name>
std::filesystem::path named_run_folder(const std::filesystem::path& runs, std::string_view workflow_id,
                                       std::string_view workflow_file, std::string_view name);

// Makes the folder and its missing parents one level at a time; a link or a non-folder on the way is
// "named run folders cannot traverse symbolic links or non-directories".
core::Result<void> ensure_real_folder(const std::filesystem::path& path);

// A new, empty named run folder, claimed by whoever creates it first.
core::Result<std::filesystem::path> create_named_run(const std::filesystem::path& runs, std::string_view workflow_id,
                                                     std::string_view workflow_file, std::string_view name);
// The existing named run folder of this workflow file and name, reached through real folders only.
core::Result<std::filesystem::path> resume_named_run(const std::filesystem::path& runs, std::string_view workflow_id,
                                                     std::string_view workflow_file, std::string_view name);

std::optional<RunIdentity> read_run_identity(const std::filesystem::path& folder);

// Why a run lookup failed, for callers that answer each kind differently.
enum class RunLookupFailure : std::uint8_t { TooManyEntries, DeadlineExpired, MultipleSources, AmbiguousName };
struct RunLookupError {
  RunLookupFailure kind;
  core::ErrorRecord record;
};
// The run of the workflow with that name, or without a name its newest run; none when there is none.
std::expected<std::optional<std::filesystem::path>, RunLookupError> lookup_run_by_target(
    const std::filesystem::path& runs, std::string_view workflow_id, const std::optional<std::string>& name,
    const std::optional<LookupDeadline>& deadline);
// The same with the failure's record alone.
core::Result<std::optional<std::filesystem::path>> find_run_by_target(const std::filesystem::path& runs,
                                                                      std::string_view workflow_id,
                                                                      const std::optional<std::string>& name,
                                                                      const std::optional<LookupDeadline>& deadline);

}  // namespace zu::cli
