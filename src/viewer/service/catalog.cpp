/*
 * Keeps a project's catalog of runs and plans as one JSON file per entry, and turns those files
 * into the entries the service lists. A listing walks the runs folder, checks what it finds,
 * writes the entry files still lacking, and only then reads the entries folder, so new runs show
 * at once. File names are digests of the content they stand for, and a read computes the digest
 * again before it trusts the record. The listings share a memo of earlier reads, guarded by its
 * mutex and aged by a listing counter; the caller that locks is the outermost function, and the
 * memo's own methods expect the lock to be held.
 */
#include "viewer/service/catalog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/json/utf8.hpp"
#include "core/text/lossy_utf8.hpp"
#include "core/util/named_thread.hpp"
#include "core/util/regular_file.hpp"
#include "core/util/stop_scope.hpp"
#include "runtime/events/time_text.hpp"
#include "runtime/folder/run_folder.hpp"
#include "runtime/store/atomic_file.hpp"
#include "viewer/lib/viewer_router.hpp"
#include "viewer/read/open_run.hpp"
#include "viewer/read/run_file.hpp"
#include "viewer/service/run_folder_check.hpp"

namespace zu::viewer {

namespace {
std::string run_entry_id(const std::filesystem::path& root, std::string_view identity);

std::string record_id(const Record& record);

std::string entry_file_time(const LocalProject& project, std::string_view id);
}  // namespace

namespace fs = std::filesystem;

namespace {

std::string entry_file_name(std::string_view id) { return std::string(id) + ".json"; }

// Gives the id only when the part before `.json` is a digest, so other files in the entries folder
// are passed over instead of being reported as broken entries.
std::optional<std::string> entry_id_of_name(std::string_view name) {
  if (name.size() < 5 || !name.ends_with(".json")) return std::nullopt;
  std::string_view id = name.substr(0, name.size() - 5);
  if (!core::is_digest(id)) return std::nullopt;
  return std::string(id);
}

// The entry names of a folder in the order the system lists them.
IoResult<std::vector<std::string>> folder_names(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(IoError::os(ec));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(IoError::os(ec));
    names.push_back(it->path().filename().string());
  }
  // A failed increment can leave the iterator at its end, which stops the loop before the check
  // inside it runs; without this check a cut-off list would pass for a complete one.
  if (ec) return std::unexpected(IoError::os(ec));
  return names;
}

IoResult<Record> read_entry_file(const fs::path& base, std::string_view relative, std::string_view id) {
  auto fd = open_run_file(base, relative);
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  // The size is taken from the open descriptor, so it belongs to the very file that is read next,
  // even if the name is given to another file meanwhile.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::os_errno(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kRecordLimit) return std::unexpected(io_error_other(kEntryTooLarge));
  auto record = read_catalog_record(std::move(*fd));
  if (!record) return std::unexpected(io_error_other(kEntryUnreadable));
  std::string stored = std::visit([](const auto& r) { return r.id; }, *record);
  // Two comparisons: the id written in the record against the file name, and the id computed from
  // the content against the file name. A record whose run root was edited by hand keeps its stored
  // id but fails the second. A changed title is not noticed here, as it is no part of the digest.
  if (stored != id || record_id(*record) != id) return std::unexpected(io_error_other(kEntryIdentityDiffers));
  return std::move(*record);
}

struct RunFolderFacts {
  IoResult<RunFolderCheck> check;
  CheckedPlanFacts plan;
  std::optional<std::string> state;  // read when first asked for
};

}  // namespace

struct CatalogMemo::Impl {
  struct Folder {
    std::optional<core::FileStamp> plan, events;  // none: never taken again from the memo
    RunFolderFacts facts;
    // Number of the listing that last met this folder. Zero means not met yet, which works because
    // `listing` starts at 1.
    std::uint64_t seen = 0;
  };
  struct EntryFile {
    core::FileStamp stamp;
    Record record;
    std::uint64_t seen = 0;
  };

  std::mutex mutex;
  std::uint64_t listing = 1;
  bool entries_plain = false;  // this listing's entries folder is a directory, not a link
  std::unordered_map<std::string, Folder> folders;     // by canonical path
  // The file name alone is the key, without its folder, so one memo must serve only one entries
  // folder.
  std::unordered_map<std::string, EntryFile> entries;  // by file name

  // Checked again only when the folder moved or its plan or log changed, and once per listing.
  RunFolderFacts& folder(const fs::path& root) {
    Folder& f = folders[root.native()];
    if (stamp_again(f, root)) check(f, root);
    return f.facts;
  }

  // The folders of `roots` checked as `folder` would, those to read again read side by side with their
  // states: a first listing of a used project reads hundreds of plans and logs, each on its own.
  void check_folders(const std::vector<fs::path>& roots) {
    // These pointers stay good while the loop goes on adding folders, since an unordered_map does
    // not move its elements when it grows.
    std::vector<std::pair<Folder*, const fs::path*>> stale;
    for (const fs::path& root : roots) {
      Folder& f = folders[root.native()];
      // A root that occurs twice is queued once: the first call sets `seen` to this listing, so
      // the second returns false. That keeps two threads from working on the same Folder.
      if (stamp_again(f, root)) stale.emplace_back(&f, &root);
    }
    for_each_side_by_side(stale.size(), [&](std::size_t i) {
      auto [f, root] = stale[i];
      check(*f, *root);
      // The state is read here, in parallel, so that `make_memo_entry` later finds it filled in
      // and need not read the logs one after another.
      if (f->facts.check) state(f->facts, *root);
    });
  }

  // Whether the folder must be read again; its stamps are taken before the read, so a change during
  // the read shows as a change next time.
  bool stamp_again(Folder& f, const fs::path& root) {
    const bool fresh = f.seen == 0;
    // Within one listing the first answer stands. A folder checked during registration is not
    // stamped or read again when its entry is made.
    if (!fresh && f.seen == listing) return false;
    f.seen = listing;
    auto plan = core::file_stamp(root / "plan.json");
    auto events = core::file_stamp(root / "events.jsonl");
    const bool placed = is_run_folder_place(root);
    // Example: in listing 5, a folder last seen in 4 with both stamps unchanged keeps its check
    // and its state. If either file is missing there is no stamp to compare, so the folder is read
    // again in each listing.
    if (!fresh && placed && plan && events && f.plan == plan && f.events == events) return false;
    f.plan = placed ? plan : std::nullopt;
    f.events = placed ? events : std::nullopt;
    return true;
  }

  static void check(Folder& f, const fs::path& root) {
    // The old facts must go first: `state` returns a stored text without looking further, so a
    // state left from before the change would be served with the new check.
    f.facts = RunFolderFacts{};
    f.facts.check = verify_run_folder(root, &f.facts.plan);
  }

  // Calls `work` for every index below `count`, on this thread and up to three more; a stop asked of
  // this thread is passed to the others between items.
  template <class Work>
  static void for_each_side_by_side(std::size_t count, Work work) {
    // Both threads' loops take indexes from this one counter. The atomic increment gives an index
    // to one thread only, so `work` may write to its own item without a lock.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> abandon{false};
    auto drain = [&] {
      for (std::size_t i; !abandon.load() && (i = next.fetch_add(1)) < count;) work(i);
    };
    std::vector<core::NamedThread> helpers;
    // One helper for each full 16 items, at most three: 15 items stay on this thread, 40 get two
    // helpers, 100 get three. An unknown processor count is reported as 0 and also means no
    // helpers.
    const std::size_t wanted = std::min<std::size_t>({3, count / 16, std::thread::hardware_concurrency()});
    for (std::size_t k = 0; k < wanted; ++k) {
      auto helper = core::NamedThread::start("zu-catalog", 0, [&] {
        core::StopScope scope(abandon);
        drain();
      });
      if (!helper) break;  // fewer hands, the same work
      helpers.push_back(std::move(*helper));
    }
    // Written out instead of calling `drain`, because only this thread can see a stop asked of it
    // and must raise `abandon` for the others.
    for (std::size_t i; !abandon.load() && (i = next.fetch_add(1)) < count;) {
      if (core::stop_requested()) {
        abandon = true;
        break;
      }
      work(i);
    }
    // The helpers use `next`, `abandon` and `work` by reference, so they must have ended before
    // this function returns.
    for (core::NamedThread& helper : helpers) helper.join();
  }

  // The read model's state of the folder whose check passed: from the log alone, over the plan the
  // check read, whichever identity asks.
  static const std::string& state(RunFolderFacts& facts, const fs::path& root) {
    // A failure is stored as "unavailable" just like a good state, so a bad log is not read again
    // for each entry that names the folder. It is tried anew once `check` resets the facts.
    if (!facts.state) {
      const std::string* digest = facts.plan.digest ? &*facts.plan.digest : nullptr;
      // The empty result only fills the other branch; the next line tests `readable` again, so it
      // is not used as a state.
      auto state = facts.plan.readable ? read_run_state(root, digest) : IoResult<std::string>();
      facts.state = facts.plan.readable && state ? std::move(*state) : "unavailable";
    }
    return *facts.state;
  }

  // The record of the entry file `file` named `name`, read by `read` unless the memo holds it; `kept`
  // says whether the way to the file allows the memo at all.
  template <class Read>
  IoResult<Record> entry(const fs::path& file, const std::string& name, bool kept, Read read) {
    // Taken before the read, so that a file changed during the read differs from its stamp next
    // time. Without a stamp the record is neither served from the memo nor put into it.
    auto stamp = kept ? core::file_stamp(file) : std::nullopt;
    if (auto it = entries.find(name); it != entries.end()) {
      if (stamp && it->second.stamp == *stamp) {
        it->second.seen = listing;
        return it->second.record;
      }
      // The outdated record has to be erased, as `emplace` below leaves an existing key untouched.
      // When the new read fails, nothing is kept and the next call tries the file again.
      entries.erase(it);
    }
    IoResult<Record> record = read();
    if (record && stamp) entries.emplace(name, EntryFile{*stamp, *record, listing});
    return record;
  }

  // To be called after the entries are made: a registered run may lie outside the walked runs
  // folder, and its memo is marked as seen only when its entry is made.
  void drop_unseen() {
    std::erase_if(folders, [&](const auto& item) { return item.second.seen != listing; });
    std::erase_if(entries, [&](const auto& item) { return item.second.seen != listing; });
  }
};

CatalogMemo::CatalogMemo() : impl_(std::make_unique<Impl>()) {}
CatalogMemo::~CatalogMemo() = default;

namespace {

RunRecord run_record_of(const fs::path& canonical, const RunFolderCheck& check) {
  RunRecord run;
  run.id = run_entry_id(canonical, check.identity);
  run.root = canonical;
  run.identity = check.identity;
  run.title = check.title;
  run.metadata = RunMetadata{check.created_at, check.workflow, check.name};
  return run;
}

CatalogEntry make_memo_entry(const LocalProject& project, const Record& record, CatalogMemo::Impl& memo) {
  CatalogEntry entry;
  std::optional<std::string> started;
  if (const auto* plan = std::get_if<PlanRecord>(&record)) {
    entry.id = plan->id;
    entry.kind = "plan";
    entry.title = plan->title;
    entry.state = "planned";
    entry.workflow = plan_workflow_ref(plan->graph);
    started = plan->created_at;
  } else {
    const auto& run = std::get<RunRecord>(record);
    entry.id = run.id;
    entry.kind = "run";
    entry.title = run.title;
    RunFolderFacts& facts = memo.folder(run.root);
    // The path may by now hold another run. Its state must not be shown under the recorded title,
    // so a differing identity gives "unavailable", as a failed check does.
    const bool same_run = facts.check && facts.check->identity == run.identity;
    entry.state = same_run ? CatalogMemo::Impl::state(facts, run.root) : "unavailable";
    std::optional<RunMetadata> metadata = run.metadata;
    // Metadata in the record wins; the folder's own is used only when the record has none and the
    // folder still holds the same run.
    if (!metadata && same_run)
      metadata = RunMetadata{facts.check->created_at, facts.check->workflow, facts.check->name};
    if (metadata) {
      started = metadata->created_at;
      entry.workflow = metadata->workflow;
      entry.name = metadata->name;
    }
  }
  entry.url =
      "/p/" + project.project_id + "/" + (entry.kind == "run" ? "runs" : "plans") + "/" + entry.id + "/";
  std::optional<std::string> normalized = started ? normalize_created_at(*started) : std::nullopt;
  // A missing or unusable creation time falls back to the modification time of the entry file, so
  // that the field is filled in for every entry.
  entry.created_at = normalized ? *normalized : entry_file_time(project, entry.id);
  // A workflow or name that breaks its rules is left out, and the rest of the entry is still
  // served.
  if (entry.workflow && !is_valid_workflow_ref(*entry.workflow)) entry.workflow.reset();
  if (entry.name && !runtime::is_valid_run_name(*entry.name)) entry.name.reset();
  return entry;
}


// The digest covers a list, so the parts cannot run into each other, and its first text keeps run
// ids apart from plan ids. Any change to the list or its order gives new ids, and the entry files
// already stored would then fail the check in `read_entry_file`. The path counts too: a moved
// folder gets a new id.
std::string run_entry_id(const fs::path& root, std::string_view identity) {
  return core::digest_value(core::JsonValue(core::JsonList{core::JsonValue("zu-local-run-v1"),
                                                           core::JsonValue(root.string()),
                                                           core::JsonValue(std::string(identity))}));
}

std::string plan_entry_id(const core::JsonValue& graph) {
  return core::digest_value(core::JsonValue(core::JsonList{core::JsonValue("zu-local-plan-v1"), graph}));
}

std::string record_id(const Record& record) {
  if (const auto* run = std::get_if<RunRecord>(&record)) return run_entry_id(run->root, run->identity);
  return plan_entry_id(std::get<PlanRecord>(record).graph);
}

// Run metadata and a plan's creation time are left out on purpose: registering the same plan a day
// later gives another time, yet must match the stored entry. A different title does make the
// records differ.
bool same_catalog_record(const Record& a, const Record& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<RunRecord>(&a)) {
    const auto& y = std::get<RunRecord>(b);
    return x->id == y.id && x->root == y.root && x->identity == y.identity && x->title == y.title;
  }
  const auto& x = std::get<PlanRecord>(a);
  const auto& y = std::get<PlanRecord>(b);
  return x.id == y.id && x.graph == y.graph && x.title == y.title;
}
}  // namespace

IoResult<Record> read_catalog_entry(const LocalProject& project, std::string_view id) {
  if (auto ok = service_state_dir(project); !ok) return std::unexpected(ok.error());
  // The id becomes part of a path below, so it has to be a digest before it is used; a text with
  // slashes or dots ends here.
  if (!core::is_digest(id)) return std::unexpected(io_error_other(kUnknownEntry));
  return read_entry_file(project.service_dir, "entries/" + entry_file_name(id), id);
}

namespace {
IoResult<Record> read_catalog_entry_at(const fs::path& entries, std::string_view id) {
  return read_entry_file(entries, entry_file_name(id), id);
}

IoResult<Record> write_catalog_entry(const LocalProject& project, const Record& record) {
  std::string id = std::visit([](const auto& r) { return r.id; }, record);
  const fs::path target = project.service_dir / "entries" / entry_file_name(id);
  std::string text = core::compact_json(catalog_record_value(record));
  // The same limit applies to reading, so a larger record would be written once and then refused
  // at every read.
  if (text.size() > kRecordLimit) return std::unexpected(io_error_other(kEntryTooLarge));
  // On a match the stored record is returned, not the new one, so callers see what is really on
  // disk, such as the first creation time.
  auto compare_stored = [&]() -> IoResult<Record> {
    auto stored = read_catalog_entry(project, id);
    if (!stored) return std::unexpected(stored.error());
    if (!same_catalog_record(*stored, record)) return std::unexpected(io_error_other(kIncompatibleEntry));
    return std::move(*stored);
  };
  struct stat st;
  // `lstat` sees a link itself, so even a dangling one counts as an existing entry. Only ENOENT
  // leads on to writing.
  if (::lstat(target.c_str(), &st) == 0) return compare_stored();
  if (errno != ENOENT) return std::unexpected(IoError::os_errno(errno));
  std::error_code written = runtime::write_new_file(target, text, 0600);
  if (!written) return record;
  // Another process may have created the file since the `lstat` above. Its record is then compared
  // like one found at the start, so two registrations of the same run both succeed.
  if (written == std::errc::file_exists) return compare_stored();
  return std::unexpected(IoError::os(written));
}
}  // namespace

IoResult<CatalogEntry> register_local_run(const LocalProject& project, const fs::path& folder) {
  if (auto ok = service_state_dir(project); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  // The path goes into the id, so it is made canonical first: two spellings of one folder, or a
  // link to it, give one entry.
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(IoError::os(ec));
  // The record holds the path as JSON text, which carries only UTF-8.
  if (!core::is_utf8(canonical.native())) return std::unexpected(io_error_other(kRunPathNotUtf8));
  auto check = verify_run_folder(canonical);
  if (!check) return std::unexpected(check.error());
  auto stored = write_catalog_entry(project, Record(run_record_of(canonical, *check)));
  if (!stored) return std::unexpected(stored.error());
  return make_catalog_entry(project, *stored);
}

IoResult<CatalogEntry> register_local_plan(const LocalProject& project, const core::JsonValue& plan) {
  if (auto ok = service_state_dir(project); !ok) return std::unexpected(ok.error());
  auto target = validate_plan_graph(plan);
  if (!target) return std::unexpected(IoError::invalid_data(target.error().message));
  PlanRecord record;
  record.id = plan_entry_id(plan);
  record.graph = plan;
  record.title = plan_title(plan);
  record.created_at = runtime::rfc3339_text(runtime::wall_now());
  auto stored = write_catalog_entry(project, Record(std::move(record)));
  if (!stored) return std::unexpected(stored.error());
  return make_catalog_entry(project, *stored);
}

namespace {
std::string entry_file_time(const LocalProject& project, std::string_view id) {
  auto path = resolve_run_file(project.service_dir, "entries/" + entry_file_name(id));
  struct stat st;
  // When the file cannot be found or examined, the epoch stands in, so making an entry does not
  // fail for want of a time.
  if (!path || ::stat(path->c_str(), &st) != 0) return "1970-01-01T00:00:00.000Z";
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return runtime::rfc3339_text(runtime::WallTime(std::chrono::duration_cast<std::chrono::milliseconds>(since)));
}
}  // namespace

CatalogEntry make_catalog_entry(const LocalProject& project, const Record& record) {
  // A memo that lives for this call only, so the run folder is checked afresh.
  CatalogMemo memo;
  return make_memo_entry(project, record, memo.impl());
}

core::JsonValue catalog_entry_to_value(const CatalogEntry& entry) {
  core::JsonObject o;
  o.emplace("id", entry.id);
  o.emplace("kind", entry.kind);
  o.emplace("title", entry.title);
  o.emplace("url", entry.url);
  o.emplace("state", entry.state);
  o.emplace("created_at", entry.created_at);
  if (entry.workflow) o.emplace("workflow", catalog_workflow_value(*entry.workflow));
  if (entry.name) o.emplace("name", *entry.name);
  return o;
}

namespace {

// Counts steps, not runs: each folder taken from the stack and each name read in a folder. A runs
// folder holding just three run folders costs 1 + 3 + 3 = 7.
constexpr std::size_t kWalkLimit = 2048;

// A walked folder registered as `register_local_run` would, less the served entry nobody reads; an
// entry file that exists already is left as it is, as that registration would leave it.
// The walk reaches folders through real directories below the canonical runs folder, so `folder` is
// canonical already; the folder check refuses it if a link took its place since.
void register_walked_run(const LocalProject& project, const fs::path& folder, CatalogMemo::Impl& memo) {
  if (!core::is_utf8(folder.native())) return;
  // Does not read the folder again when `check_folders` met it earlier in the same listing.
  RunFolderFacts& facts = memo.folder(folder);
  if (!facts.check) return;
  RunRecord run = run_record_of(folder, *facts.check);
  struct stat st;
  if (::lstat((project.service_dir / "entries" / entry_file_name(run.id)).c_str(), &st) == 0) return;
  (void)write_catalog_entry(project, Record(std::move(run)));
}

// The run folders of the bounded walk of the runs folder, in the order it meets them.
std::vector<fs::path> walk_run_folders(const LocalProject& project) {
  std::vector<fs::path> found;
  struct stat st;
  if (::lstat(project.runs_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return found;
  std::error_code ec;
  fs::path runs = fs::canonical(project.runs_dir, ec);
  if (ec) return found;
  std::vector<std::pair<fs::path, int>> stack{{runs, 0}};
  std::size_t visited = 0;
  while (!stack.empty()) {
    if (visited >= kWalkLimit) return found;
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    ++visited;
    if (::stat((folder / "plan.json").c_str(), &st) == 0) {
      found.push_back(std::move(folder));
      // A folder with a plan is taken as a run and not searched further, so runs nested inside it
      // are not found.
      continue;
    }
    // The runs folder has depth 0. Folders at depth 4 are still tested for a plan but not opened,
    // so runs/a/b/c/d can be found and runs/a/b/c/d/e cannot.
    if (depth > 3) continue;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (visited >= kWalkLimit) return found;
      std::error_code type_ec;
      // The type of the entry itself, not of a link's target, which keeps the walk below the runs
      // folder and free of loops.
      if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
        const fs::path& child = it->path();
        // Always below the runs folder here, as the walk never follows a link.
        stack.emplace_back(child, depth + 1);
      }
      ++visited;
    }
  }
  return found;
}

void register_unlisted_runs(const LocalProject& project, CatalogMemo::Impl& memo) {
  std::vector<fs::path> folders = walk_run_folders(project);
  // Done before the check because such folders cannot be registered, so reading their plans and
  // logs would be wasted.
  std::erase_if(folders, [](const fs::path& folder) { return !core::is_utf8(folder.native()); });
  memo.check_folders(folders);
  for (const fs::path& folder : folders) register_walked_run(project, folder, memo);
}

}  // namespace

IoResult<std::vector<CatalogEntry>> list_service_catalog(const LocalProject& project) {
  CatalogMemo memo;
  return list_service_catalog(project, memo);
}

IoResult<std::vector<CatalogEntry>> list_service_catalog(const LocalProject& project, CatalogMemo& kept) {
  CatalogMemo::Impl& memo = kept.impl();
  std::lock_guard lock(memo.mutex);
  // The new number makes all earlier marks old at once. It must come before any use of the memo,
  // or folders would count as already met and changes would be missed.
  ++memo.listing;
  if (auto ok = service_state_dir(project); !ok) return std::unexpected(ok.error());
  struct stat st;
  memo.entries_plain = ::lstat((project.service_dir / "entries").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  register_unlisted_runs(project, memo);
  auto names = folder_names(project.service_dir / "entries");
  if (!names) return std::unexpected(names.error());
  std::vector<CatalogEntry> entries;
  for (const auto& name : *names) {
    if (!core::is_utf8(name) || name.size() < 5 || !name.ends_with(".json")) continue;
    auto record = memo.entry(project.service_dir / "entries" / name, name, memo.entries_plain, [&] {
      return read_catalog_entry(project, std::string_view(name).substr(0, name.size() - 5));
    });
    // An unreadable entry is skipped so that it does not cost the whole listing;
    // `list_catalog_entries` reports such names instead.
    if (!record) continue;
    entries.push_back(make_memo_entry(project, *record, memo));
  }
  memo.drop_unseen();
  std::sort(entries.begin(), entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
    // The system lists files in no fixed order. Equal titles are settled by id, so the same
    // entries come out in the same order each time.
    return a.title != b.title ? a.title < b.title : a.id < b.id;
  });
  return entries;
}

core::JsonValue service_index_value(const LocalProject& project, const std::vector<CatalogEntry>& entries) {
  core::JsonObject o;
  o.emplace("kind", "zu-service-index-v1");
  o.emplace("project_id", project.project_id);
  o.emplace("title", core::lossy_utf8(project.root.filename().native()));
  core::JsonList list;
  list.reserve(entries.size());
  for (const auto& e : entries) list.push_back(catalog_entry_to_value(e));
  o.emplace("entries", std::move(list));
  return o;
}

IoResult<ViewerTarget> resolve_catalog_entry(const LocalProject& project, std::string_view id,
                                             std::string_view collection) {
  auto record = read_catalog_entry(project, id);
  if (!record) return std::unexpected(record.error());
  // Kind and collection must agree. A plan's id asked for under "runs" matches neither branch and
  // ends in the error for an entry that does not exist.
  if (const auto* plan = std::get_if<PlanRecord>(&*record); plan && collection == "plans") {
    auto target = validate_plan_graph(plan->graph);
    if (!target) return std::unexpected(IoError::invalid_data(target.error().message));
    return std::move(*target);
  }
  if (const auto* run = std::get_if<RunRecord>(&*record); run && collection == "runs") {
    auto check = verify_run_folder(run->root);
    if (!check) return std::unexpected(check.error());
    // A valid run at the recorded path is not enough: a different one put there since must not
    // open under the old entry.
    if (check->identity != run->identity) return std::unexpected(io_error_other(kRunReplaced));
    return ViewerTarget(RunTarget{run->root});
  }
  return std::unexpected(io_error_other(kNoSuchEntry));
}

namespace {

// The command line's reading of one entry file, through the memo when there is one.
IoResult<Record> read_entry_at(const fs::path& entries, const std::string& name, const std::string& id,
                               CatalogMemo* memo) {
  if (!memo) return read_catalog_entry_at(entries, id);
  return memo->impl().entry(entries / name, name, true, [&] { return read_catalog_entry_at(entries, id); });
}

}  // namespace

IoResult<CatalogListing> list_catalog_entries(const fs::path& root, CatalogMemo* memo) {
  std::unique_lock<std::mutex> lock;
  // Without a memo there is no shared state, and the lock stays empty.
  if (memo) lock = std::unique_lock(memo->impl().mutex);
  auto entries = find_catalog_dir(root);
  if (!entries) return std::unexpected(entries.error());
  CatalogListing listing;
  // No catalog folder means nothing was registered, which is an empty listing and not an error.
  if (!*entries) return listing;
  auto names = folder_names(**entries);
  if (!names) return std::unexpected(names.error());
  for (const auto& raw : *names) {
    std::string name = core::lossy_utf8(raw);
    auto id = entry_id_of_name(name);
    if (!id) continue;
    auto record = read_entry_at(**entries, name, *id, memo);
    if (!record) {
      listing.unreadable.push_back(name);
      continue;
    }
    if (const auto* run = std::get_if<RunRecord>(&*record)) listing.runs.emplace_back(run->root, run->identity);
  }
  return listing;
}

IoResult<std::size_t> remove_catalog_entries(const fs::path& root, const fs::path& folder,
                                             const std::optional<std::string>& identity, CatalogMemo* memo) {
  std::unique_lock<std::mutex> lock;
  if (memo) lock = std::unique_lock(memo->impl().mutex);
  auto entries = find_catalog_dir(root);
  if (!entries) return std::unexpected(entries.error());
  if (!*entries) return std::size_t{0};
  auto names = folder_names(**entries);
  if (!names) return std::unexpected(names.error());
  std::size_t removed = 0;
  for (const auto& name : *names) {
    auto id = entry_id_of_name(name);
    if (!id) continue;
    auto record = read_entry_at(**entries, name, *id, memo);
    if (!record) continue;
    const auto* run = std::get_if<RunRecord>(&*record);
    // Paths are compared as written, so `folder` must be given in the canonical form that
    // registration stored. Without an identity, every run entry of that folder goes; with one,
    // entries of other runs at the same path stay.
    if (!run || run->root != folder || (identity && run->identity != *identity)) continue;
    // `record` is a copy, so `run` stays valid after this erase.
    if (memo) memo->impl().entries.erase(name);
    if (::unlink((**entries / name).c_str()) == 0) ++removed;
    else if (errno != ENOENT) return std::unexpected(IoError::os_errno(errno));
  }
  return removed;
}

}  // namespace zu::viewer
