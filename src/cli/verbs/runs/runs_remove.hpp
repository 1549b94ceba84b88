#pragma once
// `runs remove`: the runs named on the command line, or the dated runs the filters select, shown as
// what would go, or with --yes taken away under the project's runs lock one folder at a time. A run
// that an invocation runs, that holds the last copy of a pick, that holds other runs or the project's
// own state, or that holds files the program did not write is never removed. Index and catalog entries
// whose folders are gone are forgotten.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"
#include "cli/verbs/runs_scan.hpp"

namespace zu::cli {

// What `runs remove` acts on: a scanned entry, or a folder that only the run index or the catalog
// still records (kept with the text as typed).
struct RemovalTarget {
  std::optional<std::size_t> scanned;
  std::filesystem::path folder;
  std::string typed;
};

struct RemovalResult {
  RemovalTarget target;
  std::string outcome;  // would_remove, would_forget, removed, forgotten, refused, partial
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::uint64_t freed = 0;
  std::uint64_t cache = 0;
};

// Without --yes: what removing the target would do.
RemovalResult classify_removal(const RemovalTarget& target, const RunScan& scan);
// With --yes, under the runs lock: forgets the target, or takes its folder away.
RemovalResult remove_target(const RemovalTarget& target, const RunScan& scan, const core::Project& project,
                            const RunCatalog& catalog);

// The first instant of the local date YYYY-MM-DD: midnight, else 01:00, else 02:00 where the earlier
// hours do not exist. None for a text that is not a date written exactly so.
std::optional<std::time_t> parse_before_date(std::string_view text);

// "<n> B" below 1000, else one decimal of kB, MB, GB or TB (which keeps growing).
std::string format_size(std::uint64_t bytes);

VerbResult remove_runs(const RunsRemoveArgs& args, const RunCatalog& catalog);

}  // namespace zu::cli
