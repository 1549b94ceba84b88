#pragma once
// What `runs remove` and `cache prune` ask of a finished runs scan before they delete anything: which
// entry a folder is, which runs hold the picks of the takes files and so must be kept, which digests a
// run's files name, the closure of references among the store's records, and the prune's refusal for
// what it cannot read. Plain functions; nothing here changes the disk.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/verbs/runs_scan.hpp"

namespace zu::cli {

// Positions of the runs that hold a pick, by (takes file text, step path), ascending.
using PickHolders = std::map<std::pair<std::string, std::string>, std::vector<std::size_t>>;
// The takes file text of each run whose takes file could not be read, by position.
using UnreadableTakes = std::map<std::size_t, std::string>;
// By position: (takes file, step path) pairs that keep the run; an empty step path means its takes
// file could not be read.
using PickBlocks = std::map<std::size_t, std::vector<std::pair<std::string, std::string>>>;

// A refusal of `cache prune`: its reason code and message.
struct PruneRefusal {
  std::string reason;
  std::string message;
  friend bool operator==(const PruneRefusal&, const PruneRefusal&) = default;
};

// The position of the first entry whose path is the given one (the same bytes, or equal component by
// component).
std::optional<std::size_t> list_has_path(const std::vector<ScannedRun>& entries, const std::filesystem::path& path);

struct HeldPicks {
  PickHolders holders;
  UnreadableTakes unreadable;
};
// For every run that is not a stand-in run and names a takes file (read once per distinct text, below
// the project root): the picks with a recorded digest whose file the run's events produced.
HeldPicks runs_held_by_picks(const std::vector<ScannedRun>& entries, const std::filesystem::path& project_root);

// Runs whose takes file cannot be read, selected or not; and for each pick all of whose holders are
// selected, the one to keep (the newest, the later position winning a tie).
PickBlocks picks_blocking_removal(const PickHolders& holders, const UnreadableTakes& unreadable,
                                  const std::set<std::size_t>& selected, const std::vector<ScannedRun>& entries);

// Adds every digest that <folder>/<file> names. A missing file adds nothing; another failure is the
// refusal "unreadable_run", "<folder as shown>: <file>: <error>".
std::optional<PruneRefusal> collect_run_digests(const std::filesystem::path& folder, std::string_view file_name,
                                                std::set<std::string>& digests, const std::filesystem::path& base);

// The refusal "unreadable_store", "<entry as shown>: <error>".
PruneRefusal unreadable_store_finding(const std::filesystem::path& entry, std::string_view error,
                                      const std::filesystem::path& base);
PruneRefusal unreadable_store_finding(const std::filesystem::path& entry, std::error_code error,
                                      const std::filesystem::path& base);

// Everything reachable from the stack through the links, each text visited once, cycles included.
using PathLinks = std::unordered_map<std::string, std::vector<std::string>>;
void walk_path_links(const PathLinks& links, std::vector<std::string>& stack, std::set<std::string>& visited);

}  // namespace zu::cli
