#pragma once
// What a prune keeps of one store and what it removes: result records, call records and stored files
// are kept when a run of the project, a long job, or a kept record names them (any 64-character
// lower-case hex run in their text counts), and so is a stored file with another hard link, with
// every record that names it. Records are followed transitively, call records included: a paid call
// whose files went would load as nothing and be paid again.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/verbs/removal_checks.hpp"
#include "cli/verbs/runs_scan.hpp"
#include "core/json/json.hpp"
#include "core/money/money.hpp"

namespace zu::cli {

// Key to path of one record family: `<store>/<folder>/<2>/<key><suffix>`, regular files only, keys
// whose first two characters name their shard. Paths are kept as text: a store holds many.
using ShardedRecords = std::map<std::string, std::string>;

struct FamilyPrune {
  std::uint64_t kept = 0;
  std::vector<std::string> remove;  // paths, in key order
};

struct StorePrune {
  std::string name;  // "main" or "stand-in"
  std::filesystem::path folder;
  FamilyPrune results, calls, files;
  std::uint64_t freed_bytes = 0;
  core::Usd paid_usd{};
};

// The computation for one store; `stand_in` marks the stand-in store, whose runs are the stand-in
// runs. Reads only.
std::expected<StorePrune, PruneRefusal> compute_store_prune(std::string name, const std::filesystem::path& folder,
                                                            bool stand_in, const RunScan& scan,
                                                            const std::filesystem::path& base);

// Removes the store's lists, results then calls then files, one file at a time, then sweeps the
// store. The failures, as "<path inside the store>: <error>".
std::vector<std::string> apply_store_prune(const StorePrune& prune);

// store, results {kept, removed}, calls, files, freed_bytes, paid_usd.
core::JsonValue store_prune_to_json(const StorePrune& prune);

}  // namespace zu::cli
