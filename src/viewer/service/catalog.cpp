#include "viewer/service/catalog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/json/utf8.hpp"
#include "core/text/lossy_utf8.hpp"
#include "runtime/events/time_text.hpp"
#include "runtime/folder/run_folder.hpp"
#include "runtime/store/atomic_file.hpp"
#include "viewer/lib/viewer_router.hpp"
#include "viewer/read/open_run.hpp"
#include "viewer/read/run_file.hpp"
#include "viewer/service/run_folder_check.hpp"

namespace zu::viewer {

namespace fs = std::filesystem;

namespace {

std::string entry_file_name(std::string_view id) { return std::string(id) + ".json"; }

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
  if (ec) return std::unexpected(IoError::os(ec));
  return names;
}

IoResult<Record> read_entry_file(const fs::path& base, std::string_view relative, std::string_view id) {
  auto fd = open_run_file(base, relative);
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::os_errno(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kRecordLimit) return std::unexpected(io_error_other(kEntryTooLarge));
  auto record = read_catalog_record(std::move(*fd));
  if (!record) return std::unexpected(io_error_other(kEntryUnreadable));
  std::string stored = std::visit([](const auto& r) { return r.id; }, *record);
  if (stored != id || record_id(*record) != id) return std::unexpected(io_error_other(kEntryIdentityDiffers));
  return std::move(*record);
}

core::JsonValue workflow_value(const CatalogWorkflow& w) {
  core::JsonObject o;
  o.emplace("id", w.id);
  o.emplace("source", w.source);
  return o;
}

std::string run_state(const fs::path& root, std::string_view identity, std::optional<RunFolderCheck>* check_out) {
  auto check = verify_run_folder(root);
  if (!check || check->identity != identity) return "unavailable";
  *check_out = std::move(*check);
  auto document = open_run_folder(root);
  return document ? document->state : "unavailable";
}

}  // namespace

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

core::JsonValue catalog_record_to_value(const Record& record) {
  core::JsonObject o;
  if (const auto* run = std::get_if<RunRecord>(&record)) {
    o.emplace("kind", "run");
    o.emplace("id", run->id);
    o.emplace("root", run->root.string());
    o.emplace("identity", run->identity);
    o.emplace("title", run->title);
    if (run->metadata) {
      core::JsonObject m;
      m.emplace("created_at", run->metadata->created_at);
      if (run->metadata->workflow) m.emplace("workflow", workflow_value(*run->metadata->workflow));
      if (run->metadata->name) m.emplace("name", *run->metadata->name);
      o.emplace("metadata", std::move(m));
    }
  } else {
    const auto& plan = std::get<PlanRecord>(record);
    o.emplace("kind", "plan");
    o.emplace("id", plan.id);
    o.emplace("graph", plan.graph);
    o.emplace("title", plan.title);
    if (plan.created_at) o.emplace("created_at", *plan.created_at);
  }
  return o;
}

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

IoResult<Record> read_catalog_entry(const LocalProject& project, std::string_view id) {
  if (auto ok = service_state_dir(project); !ok) return std::unexpected(ok.error());
  if (!core::is_digest(id)) return std::unexpected(io_error_other(kUnknownEntry));
  return read_entry_file(project.service_dir, "entries/" + entry_file_name(id), id);
}

IoResult<Record> read_catalog_entry_at(const fs::path& entries, std::string_view id) {
  return read_entry_file(entries, entry_file_name(id), id);
}

IoResult<Record> write_catalog_entry(const LocalProject& project, const Record& record) {
  std::string id = std::visit([](const auto& r) { return r.id; }, record);
  const fs::path target = project.service_dir / "entries" / entry_file_name(id);
  std::string text = core::compact_json(catalog_record_to_value(record));
  if (text.size() > kRecordLimit) return std::unexpected(io_error_other(kEntryTooLarge));
  auto compare_stored = [&]() -> IoResult<Record> {
    auto stored = read_catalog_entry(project, id);
    if (!stored) return std::unexpected(stored.error());
    if (!same_catalog_record(*stored, record)) return std::unexpected(io_error_other(kIncompatibleEntry));
    return std::move(*stored);
  };
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) return compare_stored();
  if (errno != ENOENT) return std::unexpected(IoError::os_errno(errno));
  std::error_code written = runtime::write_new_file(target, text, 0600);
  if (!written) return record;
  if (written == std::errc::file_exists) return compare_stored();
  return std::unexpected(IoError::os(written));
}

IoResult<CatalogEntry> register_local_run(const LocalProject& project, const fs::path& folder) {
  if (auto ok = service_state_dir(project); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(IoError::os(ec));
  // The record holds the path as JSON text, which carries only UTF-8.
  if (!core::is_utf8(canonical.native())) return std::unexpected(io_error_other(kRunPathNotUtf8));
  auto check = verify_run_folder(canonical);
  if (!check) return std::unexpected(check.error());
  RunRecord run;
  run.id = run_entry_id(canonical, check->identity);
  run.root = canonical;
  run.identity = check->identity;
  run.title = check->title;
  run.metadata = RunMetadata{check->created_at, check->workflow, check->name};
  auto stored = write_catalog_entry(project, Record(std::move(run)));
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

std::string entry_file_time(const LocalProject& project, std::string_view id) {
  auto path = resolve_run_file(project.service_dir, "entries/" + entry_file_name(id));
  struct stat st;
  if (!path || ::stat(path->c_str(), &st) != 0) return "1970-01-01T00:00:00.000Z";
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return runtime::rfc3339_text(runtime::WallTime(std::chrono::duration_cast<std::chrono::milliseconds>(since)));
}

CatalogEntry make_catalog_entry(const LocalProject& project, const Record& record) {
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
    std::optional<RunFolderCheck> check;
    entry.state = run_state(run.root, run.identity, &check);
    std::optional<RunMetadata> metadata = run.metadata;
    if (!metadata && check) metadata = RunMetadata{check->created_at, check->workflow, check->name};
    if (metadata) {
      started = metadata->created_at;
      entry.workflow = metadata->workflow;
      entry.name = metadata->name;
    }
  }
  entry.url = "/p/" + project.project_id + "/" + (entry.kind == "run" ? "runs" : "plans") + "/" + entry.id + "/";
  std::optional<std::string> normalized = started ? normalize_created_at(*started) : std::nullopt;
  entry.created_at = normalized ? *normalized : entry_file_time(project, entry.id);
  if (entry.workflow && !is_valid_workflow_ref(*entry.workflow)) entry.workflow.reset();
  if (entry.name && !runtime::is_valid_run_name(*entry.name)) entry.name.reset();
  return entry;
}

core::JsonValue catalog_entry_to_value(const CatalogEntry& entry) {
  core::JsonObject o;
  o.emplace("id", entry.id);
  o.emplace("kind", entry.kind);
  o.emplace("title", entry.title);
  o.emplace("url", entry.url);
  o.emplace("state", entry.state);
  o.emplace("created_at", entry.created_at);
  if (entry.workflow) o.emplace("workflow", workflow_value(*entry.workflow));
  if (entry.name) o.emplace("name", *entry.name);
  return o;
}

namespace {

constexpr std::size_t kWalkLimit = 2048;

void register_unlisted_runs(const LocalProject& project) {
  struct stat st;
  if (::lstat(project.runs_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  fs::path runs = fs::canonical(project.runs_dir, ec);
  if (ec) return;
  std::vector<std::pair<fs::path, int>> stack{{runs, 0}};
  std::size_t visited = 0;
  while (!stack.empty()) {
    if (visited >= kWalkLimit) return;
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    ++visited;
    if (::stat((folder / "plan.json").c_str(), &st) == 0) {
      (void)register_local_run(project, folder);
      continue;
    }
    if (depth > 3) continue;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (visited >= kWalkLimit) return;
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
        const fs::path& child = it->path();
        // Always below the runs folder here, as the walk never follows a link.
        stack.emplace_back(child, depth + 1);
      }
      ++visited;
    }
  }
}

}  // namespace

IoResult<std::vector<CatalogEntry>> list_service_catalog(const LocalProject& project) {
  if (auto ok = service_state_dir(project); !ok) return std::unexpected(ok.error());
  register_unlisted_runs(project);
  auto names = folder_names(project.service_dir / "entries");
  if (!names) return std::unexpected(names.error());
  std::vector<CatalogEntry> entries;
  for (const auto& name : *names) {
    if (!core::is_utf8(name) || name.size() < 5 || !name.ends_with(".json")) continue;
    auto record = read_catalog_entry(project, std::string_view(name).substr(0, name.size() - 5));
    if (!record) continue;
    entries.push_back(make_catalog_entry(project, *record));
  }
  std::sort(entries.begin(), entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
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
  if (const auto* plan = std::get_if<PlanRecord>(&*record); plan && collection == "plans") {
    auto target = validate_plan_graph(plan->graph);
    if (!target) return std::unexpected(IoError::invalid_data(target.error().message));
    return std::move(*target);
  }
  if (const auto* run = std::get_if<RunRecord>(&*record); run && collection == "runs") {
    auto check = verify_run_folder(run->root);
    if (!check) return std::unexpected(check.error());
    if (check->identity != run->identity) return std::unexpected(io_error_other(kRunReplaced));
    return ViewerTarget(RunTarget{run->root});
  }
  return std::unexpected(io_error_other(kNoSuchEntry));
}

IoResult<CatalogListing> list_catalog_entries(const fs::path& root) {
  auto entries = find_catalog_dir(root);
  if (!entries) return std::unexpected(entries.error());
  CatalogListing listing;
  if (!*entries) return listing;
  auto names = folder_names(**entries);
  if (!names) return std::unexpected(names.error());
  for (const auto& raw : *names) {
    std::string name = core::lossy_utf8(raw);
    auto id = entry_id_of_name(name);
    if (!id) continue;
    auto record = read_catalog_entry_at(**entries, *id);
    if (!record) {
      listing.unreadable.push_back(name);
      continue;
    }
    if (const auto* run = std::get_if<RunRecord>(&*record)) listing.runs.emplace_back(run->root, run->identity);
  }
  return listing;
}

IoResult<std::size_t> remove_catalog_entries(const fs::path& root, const fs::path& folder,
                                             const std::optional<std::string>& identity) {
  auto entries = find_catalog_dir(root);
  if (!entries) return std::unexpected(entries.error());
  if (!*entries) return std::size_t{0};
  auto names = folder_names(**entries);
  if (!names) return std::unexpected(names.error());
  std::size_t removed = 0;
  for (const auto& name : *names) {
    auto id = entry_id_of_name(name);
    if (!id) continue;
    auto record = read_catalog_entry_at(**entries, *id);
    if (!record) continue;
    const auto* run = std::get_if<RunRecord>(&*record);
    if (!run || run->root != folder || (identity && run->identity != *identity)) continue;
    if (::unlink((**entries / name).c_str()) == 0) ++removed;
    else if (errno != ENOENT) return std::unexpected(IoError::os_errno(errno));
  }
  return removed;
}

}  // namespace zu::viewer
