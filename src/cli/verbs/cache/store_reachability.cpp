/*
 * Splits one store's result records, call records and stored files into those still in use and
 * those to delete. The digests named by runs and long jobs start a walk over the links between
 * records, and whatever the walk does not reach goes on a removal list. Deciding and deleting are
 * separate steps: compute_store_prune only reads and fills a StorePrune, and apply_store_prune
 * later unlinks the paths in it without judging them again. A record that cannot be read refuses
 * the whole computation, because its unseen links could be all that keeps something else.
 */
#include "cli/verbs/cache/store_reachability.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "cli/verbs/run_names.hpp"
#include "core/json/utf8.hpp"
#include "core/util/folder_entries.hpp"
#include "core/text/lossy_utf8.hpp"
#include "core/util/unique_fd.hpp"
#include "runtime/store/content_store.hpp"
#include "runtime/store/read_whole.hpp"
#include "runtime/store/store_sweep.hpp"

namespace zu::cli {

namespace fs = std::filesystem;

namespace {

// Call it straight after the failing system call, since a later call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// A folder's entries with their types; ENOENT passed on for the caller to judge. A store has many
// shard folders: they are read through one buffer rather than a directory stream each.
std::expected<std::vector<std::pair<std::string, unsigned char>>, std::error_code> read_folder(const fs::path& folder) {
  core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  std::vector<std::pair<std::string, unsigned char>> entries;
  const std::error_code failed = core::for_each_folder_entry(fd.get(), [&](const dirent64& e) {
    unsigned char type = e.d_type;
    // Some file systems leave the type out of the directory entry, so it is asked for here. The
    // link itself is examined, not its target: a symbolic link stays DT_UNKNOWN, as does an entry
    // whose stat fails, and list_sharded_records then passes over it.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd.get(), e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    entries.emplace_back(std::string(e.d_name), type);
  });
  if (failed) return std::unexpected(failed);
  return entries;
}

// The record's text, or the refusal for it.
std::expected<std::string, PruneRefusal> read_text(const std::string& path, const fs::path& base) {
  auto bytes = runtime::read_whole_file(path.c_str(), runtime::kMaxRecordBytes);
  if (!bytes) return std::unexpected(unreadable_store_finding(path, bytes.error(), base));
  if (!core::is_utf8(*bytes)) return std::unexpected(unreadable_store_finding(path, "it is not UTF-8 text", base));
  return std::move(*bytes);
}

// A record that does not parse, or has no usable cost, adds a default amount instead of stopping
// the prune: the cost is only reported and decides nothing about what is kept.
core::Usd call_cost(const std::string& text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return {};
  const core::JsonValue* cost = parsed->find("cost_usd");
  if (!cost) return {};
  auto amount = core::usd_from_json(*cost);
  return amount ? *amount : core::Usd{};
}

core::JsonValue counts(const FamilyPrune& family) {
  core::JsonObject o;
  o.emplace("kept", family.kept);
  o.emplace("removed", static_cast<std::uint64_t>(family.remove.size()));
  return core::JsonValue(std::move(o));
}

// A family folder that does not exist yet is an empty family; any other read failure, or a shard
// that cannot be read, refuses the prune. Entries that do not fit the layout are left out of the
// map, so they are neither counted nor put on a removal list.
std::expected<ShardedRecords, PruneRefusal> list_sharded_records(const fs::path& store, std::string_view folder,
                                                                 std::string_view suffix, const fs::path& base) {
  ShardedRecords records;
  const fs::path family = store / folder;
  auto shards = read_folder(family);
  if (!shards) {
    if (shards.error() == std::errc::no_such_file_or_directory) return records;
    return std::unexpected(unreadable_store_finding(family, shards.error(), base));
  }
  for (const auto& [shard, type] : *shards) {
    if (type != DT_DIR || core::lossy_utf8(shard).size() != 2) continue;
    const fs::path shard_path = family / shard;
    auto entries = read_folder(shard_path);
    if (!entries) return std::unexpected(unreadable_store_finding(shard_path, entries.error(), base));
    const std::string& prefix = shard_path.native();
    for (const auto& [name, entry_type] : *entries) {
      if (entry_type != DT_REG || !name.ends_with(suffix)) continue;
      // Stored files have an empty suffix, so every name passes the test above and the whole name
      // is the key.
      std::string key = name.substr(0, name.size() - suffix.size());
      // A key must sit in its own shard: one starting with "ab" is accepted under "ab" and skipped
      // under "cd".
      if (!core::is_digest(key) || key.compare(0, 2, shard) != 0) continue;
      std::string path;
      path.reserve(prefix.size() + 1 + name.size());
      path.append(prefix).append("/").append(name);
      records.emplace(std::move(key), std::move(path));
    }
  }
  return records;
}

}  // namespace

std::expected<StorePrune, PruneRefusal> compute_store_prune(std::string name, const fs::path& folder, bool stand_in,
                                                            const RunScan& scan, const fs::path& base) {
  StorePrune prune;
  prune.name = std::move(name);
  prune.folder = folder;

  std::set<std::string> roots;
  // Only runs made against this store count as roots; those of the other kind keep nothing here.
  for (const ScannedRun& entry : scan.entries) {
    if (entry.kind != ScanKind::run || !entry.summary || entry.summary->stand_in != stand_in) continue;
    for (std::string_view file : {"plan.json", "events.jsonl"})
      if (auto refusal = collect_run_digests(entry.path, file, roots, base)) return std::unexpected(std::move(*refusal));
  }
  // A run folder without a plan has only its events to read. It is not filtered by stand_in, so
  // its digests keep entries in whichever store is being computed.
  for (const ScanFinding& finding : scan.findings) {
    if (finding.kind != FindingKind::no_plan) continue;
    if (auto refusal = collect_run_digests(finding.path, "events.jsonl", roots, base))
      return std::unexpected(std::move(*refusal));
  }
  std::vector<std::string> walk(roots.begin(), roots.end());

  ZU_TRY(results, list_sharded_records(folder, "results", ".json", base));
  ZU_TRY(calls, list_sharded_records(folder, "calls", ".json", base));
  ZU_TRY(files, list_sharded_records(folder, "files", "", base));

  // Results and call records alike name what they need; both are followed.
  PathLinks links;
  std::vector<std::pair<std::string, std::vector<std::string>>> overwritten;
  std::unordered_map<std::string, std::string> call_texts;
  // Each record's size as read, in key order: what removing it frees.
  std::vector<std::uint64_t> result_sizes, call_sizes;
  // Sizes are appended in the map's key order, which the counting loops at the end rely on to find
  // a record's size by position.
  auto read_links = [&](const ShardedRecords& family, bool keep_text,
                        std::vector<std::uint64_t>& sizes) -> std::optional<PruneRefusal> {
    sizes.reserve(family.size());
    for (const auto& [key, path] : family) {
      auto text = read_text(path, base);
      if (!text) return std::move(text.error());
      sizes.push_back(text->size());
      std::vector<std::string>& slot = links[key];
      // A call record keyed as a result is followed for its own links, but names the result's too.
      if (!slot.empty()) overwritten.emplace_back(key, std::move(slot));
      slot = scan_digests(*text);
      // The text is moved away here, so its size and digests must be taken first. Only call
      // records keep theirs, for reading the cost later.
      if (keep_text) call_texts.emplace(key, std::move(*text));
    }
    return std::nullopt;
  };
  if (auto refusal = read_links(results, false, result_sizes)) return std::unexpected(std::move(*refusal));
  if (auto refusal = read_links(calls, true, call_sizes)) return std::unexpected(std::move(*refusal));

  if (auto jobs = read_folder(folder / "jobs")) {
    for (const auto& [entry, type] : *jobs) {
      auto text = read_text((folder / "jobs" / entry).native(), base);
      if (!text) return std::unexpected(std::move(text.error()));
      for (std::string& digest : scan_digests(*text)) walk.push_back(std::move(digest));
      // The file name is itself a key: a job "<key>.json" also keeps the records stored under that
      // key, even if its text does not repeat it.
      if (entry.ends_with(".json")) walk.push_back(entry.substr(0, entry.size() - 5));
    }
  }

  std::set<std::string> reached;
  walk_path_links(links, walk, reached);

  // One lstat per stored file: its link count here, its size below.
  std::map<std::string, struct stat> file_stats;
  // A file whose lstat fails gets no entry: it is not treated as linked, and adds nothing to the
  // freed bytes.
  for (const auto& [digest, path] : files) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) file_stats.emplace(digest, st);
  }
  // The records that name each digest, made only when a linked file is not reached yet.
  std::unordered_map<std::string, std::vector<std::string>> named_by;
  bool inverted = false;
  // Repeats until no file with a second hard link is left unreached. This ends because the walk
  // marks the digests pushed below as reached.
  for (;;) {
    std::vector<std::string> linked;
    // A link count of 2 means another name shares the same bytes, so unlinking the store's name
    // would free no space.
    for (const auto& [digest, st] : file_stats)
      if (st.st_nlink > 1 && !reached.count(digest)) linked.push_back(digest);
    if (linked.empty()) break;
    // Links no longer change once the records are read, so the reverse index is built at most
    // once.
    if (!inverted) {
      for (const auto& [key, digests] : links)
        for (const std::string& digest : digests) named_by[digest].push_back(key);
      for (const auto& [key, digests] : overwritten)
        for (const std::string& digest : digests) named_by[digest].push_back(key);
      inverted = true;
    }
    // Goes one step backwards, from a file to the records naming it; the walk then follows those
    // records forwards to everything else they name.
    for (const std::string& digest : linked) {
      walk.push_back(digest);
      if (auto it = named_by.find(digest); it != named_by.end())
        for (const std::string& id : it->second) walk.push_back(id);
    }
    walk_path_links(links, walk, reached);
  }

  std::size_t at = 0;
  for (const auto& [key, path] : results) {
    if (reached.count(key)) {
      ++prune.results.kept;
    } else {
      prune.results.remove.push_back(path);
      prune.freed_bytes += result_sizes[at];
    }
    // Advances for kept records too. With three records of which only the second is unreached, at
    // is 1 there and result_sizes[1] is added.
    ++at;
  }
  at = 0;
  for (const auto& [key, path] : calls) {
    if (reached.count(key)) {
      ++prune.calls.kept;
    } else {
      prune.calls.remove.push_back(path);
      prune.freed_bytes += call_sizes[at];
      // The text is present for each call record, as read_links ran over this family with
      // keep_text set.
      prune.paid_usd += call_cost(call_texts[key]);
    }
    ++at;
  }
  for (const auto& [digest, path] : files) {
    if (reached.count(digest)) {
      ++prune.files.kept;
    } else {
      prune.files.remove.push_back(path);
      auto st = file_stats.find(digest);
      if (st != file_stats.end()) prune.freed_bytes += static_cast<std::uint64_t>(st->second.st_size);
    }
  }
  return prune;
}

std::vector<std::string> apply_store_prune(const StorePrune& prune) {
  std::vector<std::string> errors;
  // Files go last, so stopping partway leaves unused files behind rather than records whose files
  // were already deleted by this loop.
  for (const FamilyPrune* family : {&prune.results, &prune.calls, &prune.files}) {
    for (const std::string& text : family->remove) {
      // A path that is already gone counts as removed; any other failure is noted and the loop
      // goes on.
      if (::unlink(text.c_str()) == 0 || errno == ENOENT) continue;
      const std::string error = core::os_error_text(last_error());
      const fs::path path(text);
      // With the store at /p/cache, /p/cache/files/ab/abcd is shown as files/ab/abcd. A path
      // outside the store is shown whole.
      fs::path shown = path.lexically_relative(prune.folder);
      if (shown.empty() || shown.native().starts_with("..")) shown = path;
      errors.push_back(fmt::format("{}: {}", shown.string(), error));
    }
  }
  const runtime::Store store(prune.folder);
  runtime::walk_store(store);
  return errors;
}

// The figures are those of the computation, so "removed" is the length of the removal list and
// does not drop when an unlink fails.
core::JsonValue store_prune_to_json(const StorePrune& prune) {
  core::JsonObject o;
  o.emplace("store", prune.name);
  o.emplace("results", counts(prune.results));
  o.emplace("calls", counts(prune.calls));
  o.emplace("files", counts(prune.files));
  o.emplace("freed_bytes", prune.freed_bytes);
  o.emplace("paid_usd", core::micros_to_value(prune.paid_usd));
  return core::JsonValue(std::move(o));
}

}  // namespace zu::cli
