/*
 * Copies a finished run into a new folder that holds a manifest.json and its media artifacts. The
 * export takes the run's lock, reads the plan and events, and builds the manifest from the run
 * document and its layout. Everything is first written to a staging folder beside the destination,
 * checked and flushed, and only then renamed into place, so a failure before the rename leaves
 * nothing under the final name. Failures return as fixed pairs of code and message. The remaining
 * functions turn results and errors into JSON and take a snapshot straight from the run's files.
 */
#include "viewer/export/run_export.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>


#include <array>
#include <cerrno>
#include <memory>

#include "core/json/sha256.hpp"
#include "core/jsonschema/json_schema.hpp"
#include "core/util/new_file.hpp"
#include "core/util/unique_fd.hpp"
#include "runtime/folder/run_folder.hpp"
#include "runtime/store/store_sweep.hpp"
#include "viewer/document/run_document.hpp"
#include "viewer/layout/prepare_layout.hpp"
#include "viewer/read/artifacts.hpp"
#include "viewer/read/layout_view.hpp"
#include "viewer/read/open_run.hpp"
#include "viewer/read/run_file.hpp"

namespace zu::viewer {

namespace fs = std::filesystem;

namespace {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;

// The copy loop reads this many bytes at once into a runtime::HashBuffer, so it must not exceed
// that buffer's size.
constexpr std::size_t kChunk = runtime::kHashChunk;

// Several errors share a code and differ only in the message, such as the two "incomplete_run"
// ones, so the code alone does not tell which check failed.
constexpr ExportError kRunUnavailable{"unavailable", "The run or its existing ownership lock is unavailable."};
constexpr ExportError kBusy{"busy", "The run is active."};
constexpr ExportError kInvalidRecord{"invalid_record", "The saved run evidence is invalid or unsupported."};
constexpr ExportError kIncompleteTail{"incomplete_run", "The run has an incomplete event tail."};
constexpr ExportError kNoTerminal{"incomplete_run", "The latest run invocation has no terminal record."};
constexpr ExportError kDestinationExists{"destination_exists", "The export destination already exists."};
constexpr ExportError kNoParent{"destination_invalid", "The export destination parent must exist."};
constexpr ExportError kInsideRun{"destination_invalid", "The export destination must be outside the source run."};
constexpr ExportError kWriteFailed{"write_failed", "The complete export could not be written."};
constexpr ExportError kArtifactMissing{"artifact_unavailable",
                                       "Selected artifact bytes are missing, unsafe or differ from their record."};
constexpr ExportError kArtifactUnreadable{"artifact_unavailable", "Selected artifact bytes could not be read."};
constexpr ExportError kArtifactChanged{"artifact_unavailable", "Selected artifact bytes changed while copying."};

using core::Sha256;

// The staging folder until it is moved into place: removed with everything in it otherwise.
class Staging {
 public:
  Staging() = default;
  // Not copyable, since two owners would each remove the same folder.
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    // A failed removal is ignored because a destructor has no way to report it.
    if (!path_.empty()) (void)runtime::remove_tree_forced(path_);
  }
  void own(fs::path path) { path_ = std::move(path); }
  // Call this only after the folder has been moved; earlier, a failure would leave the staged
  // files behind.
  void release() { path_.clear(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the folder in the destination's own parent, so that the final move is a rename within
// one directory. mkdir both tests and claims the name; only a name already taken leads to another
// attempt, up to 100.
bool make_staging(const fs::path& parent, Staging& staging) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) return false;
    std::string name = ".zu-export-";
    // 62 does not divide 256, so draw again on a byte that would favour some characters.
    for (unsigned char& byte : random) {
      // 248 is 4 times 62, so the bytes 0 to 247 give each character four chances. A byte of 200
      // gives 200 % 62 = 14, the letter "O", while 250 is drawn again.
      while (byte >= 248)
        if (::getrandom(&byte, 1, 0) != 1) return false;
      name.push_back(kAlphabet[byte % 62]);
    }
    fs::path path = parent / name;
    if (::mkdir(path.c_str(), 0777) == 0) {
      staging.own(std::move(path));
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Flushes a folder's entries, not the contents of its files, which need an fsync of their own.
bool sync_path(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  core::UniqueFd dir(fd);
  return ::fsync(dir.get()) == 0;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // write may take only part of the data: of 10 bytes it may accept 4, and the next round then
    // offers the other 6. An interrupted call is repeated from the same place.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Component-wise: `inner` is `outer` or lies below it.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Comparing components rather than text keeps "/runs/ab" from counting as inside "/runs/a". Both
  // paths should be canonical, as links and ".." are not resolved here.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The canonical text of the array of events, hashed as it is made and never held whole.
std::string events_digest(const std::vector<JsonValue>& events) {
  // Two events hash as "[e1,e2]" and none as "[]", so anyone holding the events can recompute the
  // digest from their canonical JSON.
  Sha256 sha;
  sha.update("[", 1);
  std::string piece;
  for (std::size_t i = 0; i < events.size(); ++i) {
    piece.clear();
    if (i) piece.push_back(',');
    core::write_canonical(piece, events[i]);
    sha.update(piece.data(), piece.size());
  }
  sha.update("]", 1);
  return sha.hex();
}

// Points into the event, which must outlive the result; null when the member is missing or not
// text.
const std::string* event_name(const JsonValue& event) {
  const JsonValue* e = event.find("event");
  return e && e->is_text() ? &e->as_text() : nullptr;
}

// Makes a missing member equal to an explicit null, so that two events can be compared without
// separate checks for absence.
JsonValue member_or_null(const JsonValue& v, std::string_view name) {
  const JsonValue* m = v.find(name);
  return m ? *m : JsonValue();
}

JsonValue omitted_artifact_to_value(const OmittedArtifact& omitted) {
  JsonObject o;
  o.emplace("digest", omitted.digest);
  o.emplace("reason", omitted.reason);
  return o;
}

}  // namespace

// Serves as both the list of kinds that may be copied and the source of their file extensions. The
// match is exact, so "image/PNG" is not found, and an artifact of an unlisted kind is recorded but
// not copied.
std::optional<std::string_view> media_extension(std::string_view kind) {
  // The count must match the rows: with fewer rows than 12, the rest would be empty pairs, and an
  // empty kind would match one.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTable = {{
      {"image/png", "png"},   {"image/jpeg", "jpg"}, {"image/webp", "webp"}, {"image/gif", "gif"},
      {"image/avif", "avif"}, {"video/mp4", "mp4"},  {"video/webm", "webm"}, {"audio/wav", "wav"},
      {"audio/mpeg", "mp3"},  {"audio/ogg", "ogg"},  {"audio/flac", "flac"}, {"model/gltf-binary", "glb"},
  }};
  for (const auto& [k, ext] : kTable)
    if (k == kind) return ext;
  return std::nullopt;
}

std::variant<ExportResult, ExportError> export_run_folder(const ExportRequest& request,
                                                          const TakeRunSnapshot& take_snapshot,
                                                          const ExportArtifactHook& after_artifact) {
  std::error_code ec;
  // 1-2. The run folder, canonical.
  fs::path folder = fs::canonical(request.run_folder, ec);
  if (ec || !fs::is_directory(folder, ec)) return kRunUnavailable;
  // 3-6. Its lock, held until return.
  auto lock_path = resolve_run_file(folder, "run.lock");
  if (!lock_path) return kRunUnavailable;
  // There is no O_CREAT, so a run without a lock file is refused and not given one; O_NOFOLLOW
  // refuses a link in its place.
  int raw = ::open(lock_path->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return kRunUnavailable;
  core::UniqueFd lock(raw);
  int locked;
  do {
    // LOCK_NB makes a run that is still held report busy at once instead of blocking the export
    // until it ends.
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return errno == EWOULDBLOCK ? kBusy : kRunUnavailable;
  // flock holds the opened file, not its name. Had run.lock been replaced between open and lock,
  // another process could lock the new file and both would believe they own the run.
  if (!runtime::same_file(lock.get(), *lock_path)) return kRunUnavailable;
  // 7-8. The two records as bytes.
  auto plan_bytes = read_run_plan_file(folder);
  if (!plan_bytes) return kInvalidRecord;
  auto event_bytes = read_run_file(folder, "events.jsonl", kMaxWholeEventsBytes);
  if (!event_bytes) return kInvalidRecord;
  // Each event ends with a newline, so a last byte of another kind means that the final record was
  // cut short. An empty file is reported the same way.
  if (event_bytes->empty() || event_bytes->back() != '\n') return kIncompleteTail;
  // 9-11. The snapshot and its latest invocation.
  auto snapshot = take_snapshot(folder);
  if (!snapshot) return kInvalidRecord;
  const auto& events = snapshot->events;
  std::optional<std::size_t> start;
  // The events may hold several invocations, so the search runs backwards to the latest start. For
  // started, finished, started, cancelled it stops at index 2. Testing i before decrementing it
  // keeps the unsigned index from wrapping.
  for (std::size_t i = events.size(); i-- > 0;) {
    const std::string* name = event_name(events[i]);
    if (name && *name == "run_started") {
      start = i;
      break;
    }
  }
  const std::string* last = events.empty() ? nullptr : event_name(events.back());
  if (!start || !last || (*last != "run_finished" && *last != "run_cancelled") || *start + 1 >= events.size())
    return kNoTerminal;
  // The closing record must belong to the invocation that started last, not merely be the last
  // event.
  if (!(member_or_null(events[*start], "invocation_id") == member_or_null(events.back(), "invocation_id")))
    return kInvalidRecord;
  // 12-14. The document, the layout and the recorded artifacts.
  RunDocument doc = read_export_run(folder, *snapshot->plan, events);
  JsonValue layout = serialize_layout_report(prepare_layout_graph(*snapshot->plan, run_layout_view(doc), snapshot->cursor));
  if (!layout.is_object()) return kInvalidRecord;
  // These members are set to null and not removed, so the layout keeps its shape without values
  // tied to this reading of the run.
  layout.as_object()["cursor"] = nullptr;
  layout.as_object()["file"] = nullptr;
  layout.as_object()["revision"] = nullptr;
  // The switch must be applied here as well, because export_view_model filters only the view and
  // the layout is a separate member of the manifest.
  if (!request.disclosure.diagnostics) layout.as_object()["diagnostics"] = JsonList{};
  std::vector<RecordedArtifact> recorded = list_recorded_artifacts(doc);
  // 15-18. The destination.
  struct stat st;
  // lstat does not follow links, so even a dangling link counts as existing. This check only
  // spares useless work; the rename at the end decides if something appears meanwhile.
  if (::lstat(request.destination.c_str(), &st) == 0) return kDestinationExists;
  // A trailing slash leaves an empty file name, so "out/" is reduced to "out" before parent and
  // name are split. The has_relative_path test ends the loop at a bare root.
  fs::path destination = request.destination;
  while (destination.has_relative_path() && destination.filename().empty()) destination = destination.parent_path();
  fs::path parent_text = destination.parent_path();
  // A bare name such as "out" has an empty parent, which canonical would reject, so it is taken as
  // the current folder.
  if (parent_text.empty()) parent_text = ".";
  fs::path parent = fs::canonical(parent_text, ec);
  if (ec) return kNoParent;
  fs::path name = destination.filename();
  // Both paths are canonical, so a link in the destination cannot hide that it leads into the run.
  // The names "." and ".." are refused too, since they would point to a folder other than a new
  // child of the parent.
  if (lies_within(parent, folder) || name.empty() || name == ".." || name == "." || !destination.has_relative_path())
    return kInsideRun;
  fs::path final_path = parent / name;
  // 19-20. The staging folder, removed on every failure from here on.
  Staging staging;
  if (!make_staging(parent, staging)) return kWriteFailed;
  fs::path artifacts_dir = staging.path() / "artifacts";
  if (::mkdir(artifacts_dir.c_str(), 0777) != 0) return kWriteFailed;
  // 21. The artifacts.
  ExportResult result;
  result.output = request.output;
  JsonList manifest_artifacts;
  // The one buffer of the whole export: the check before each copy reads through it too.
  const runtime::HashBuffer buffer;
  // A copy's write-back starts once it is written and is waited for after the next copy, so the disk
  // works while the next file is checked and copied; every copy is flushed before the folder is.
  core::UniqueFd unflushed;
  // At most one copy is pending. With none the flush succeeds, and the descriptor is closed
  // whether or not fsync worked.
  auto flush = [&unflushed] {
    bool flushed = !unflushed || ::fsync(unflushed.get()) == 0;
    unflushed.reset();
    return flushed;
  };
  for (const RecordedArtifact& item : recorded) {
    const ViewArtifact& a = item.artifact;
    // The name is for display only, with the digest as its fallback; the copied file takes its
    // name from the digest and the table's extension.
    std::string display = export_file_name(a.name, a.digest);
    auto ext = media_extension(a.kind);
    std::optional<std::string> reason;
    // The kind is tested first, so an unplaced input of an unlisted kind is reported as
    // "policy_excluded".
    if (!ext) reason = "policy_excluded";
    else if (!item.placed) reason = "unplaced_input";
    std::optional<std::string> relative;
    if (!reason) {
      relative = "artifacts/" + a.digest + "." + std::string(*ext);
      auto source = read_artifact_bytes(doc, folder, a.digest, buffer);
      if (!source) return kArtifactMissing;
      // Runs between the check of the source and its copy, so a change made to the file by the
      // hook is caught by the second hash below.
      if (after_artifact) after_artifact(a.digest);
      auto target = core::open_new_file(staging.path() / *relative);
      if (!target) return kWriteFailed;
      Sha256 sha;
      std::uint64_t count = 0;
      for (;;) {
        ssize_t n = ::read(source->file.get(), buffer.data(), kChunk);
        if (n < 0) {
          if (errno == EINTR) continue;
          return kArtifactUnreadable;
        }
        if (n == 0) break;
        if (!write_all(target->get(), buffer.data(), static_cast<std::size_t>(n))) return kWriteFailed;
        // Hashes the very bytes that were written, so the result vouches for the copy and not just
        // for the source as it was at the earlier check.
        sha.update(buffer.data(), static_cast<std::size_t>(n));
        count += static_cast<std::uint64_t>(n);
      }
      // A mismatch in size or digest ends the whole export, and the staging folder goes with it;
      // no artifact is downgraded to omitted for this.
      if (count != a.size || sha.hex() != a.digest) return kArtifactChanged;
      ::sync_file_range(target->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      // Waits for the previous copy, not this one. With copies a, b and c, a is flushed after b is
      // written, b after c, and c by the flush that follows the loop.
      if (!flush()) return kWriteFailed;
      unflushed = std::move(*target);
      result.files += 1;
      result.bytes += count;
    } else {
      result.omitted_artifacts.push_back({a.digest, *reason});
    }
    JsonObject entry;
    entry.emplace("digest", a.digest);
    entry.emplace("media_type", a.kind);
    entry.emplace("name", display);
    entry.emplace("size", a.size);
    // Exactly one of path and omitted_reason is null, so a reader can tell copied from omitted
    // artifacts by either.
    entry.emplace("path", relative ? JsonValue(*relative) : JsonValue());
    entry.emplace("omitted_reason", reason ? JsonValue(*reason) : JsonValue());
    manifest_artifacts.push_back(std::move(entry));
    // The document gets the same artifacts as the manifest, and must have them before the view is
    // made from it further down.
    doc.artifacts.push_back({a.digest, a.kind, display, a.size, !reason, std::nullopt});
  }
  if (!flush()) return kWriteFailed;
  // 22. Nothing changed meanwhile.
  if (!runtime::same_file(lock.get(), *lock_path)) return kInvalidRecord;
  // flock is advisory, so a writer that ignores it could still change the run. Comparing the full
  // bytes with the first reading shows whether plan or events changed while the snapshot and
  // copies were made.
  auto plan_again = read_run_plan_file(folder);
  auto events_again = read_run_file(folder, "events.jsonl", kMaxWholeEventsBytes);
  if (!plan_again || !events_again || *plan_again != *plan_bytes || *events_again != *event_bytes)
    return kInvalidRecord;
  // 23-24. The manifest.
  JsonObject producer;
  producer.emplace("version", request.producer_version);
  JsonObject source;
  // The plan is hashed as its raw file bytes but the events as one canonical array, so hashing
  // events.jsonl directly does not give events_sha256.
  source.emplace("plan_sha256", core::sha256_hex(*plan_bytes));
  source.emplace("events_sha256", events_digest(events));
  source.emplace("event_count", events.size());
  JsonObject disclosure;
  disclosure.emplace("values", request.disclosure.values);
  disclosure.emplace("diagnostics", request.disclosure.diagnostics);
  disclosure.emplace("artifacts", "media");
  JsonObject manifest_object;
  manifest_object.emplace("kind", "zu-run-export-v1");
  manifest_object.emplace("producer", std::move(producer));
  manifest_object.emplace("source", std::move(source));
  manifest_object.emplace("disclosure", std::move(disclosure));
  manifest_object.emplace("view", export_view_model(serialize_run_document(doc), request.disclosure));
  manifest_object.emplace("layout", std::move(layout));
  manifest_object.emplace("artifacts", std::move(manifest_artifacts));
  JsonValue manifest = std::move(manifest_object);
  // 25-26. Its schema, compiled afresh, and its references.
  auto schema_doc = core::parse_json(run_export_schema_text());
  if (!schema_doc) return kInvalidRecord;
  auto schema = core::JsonSchema::compile(*schema_doc);
  // The schema goes first because the reference check reads a member of the wrong type as missing
  // or empty and relies on the shape being settled already.
  if (!schema || !schema->is_valid(manifest)) return kInvalidRecord;
  if (!check_export_references(manifest)) return kInvalidRecord;
  // 27. The manifest file.
  std::string text = core::pretty_json_in_order(manifest);
  {
    auto file = core::open_new_file(staging.path() / "manifest.json");
    // The contents are flushed here, before the folders' entries and the rename, so that the final
    // name cannot appear durably with an unwritten manifest behind it.
    if (!file || !write_all(file->get(), text.data(), text.size()) || ::fsync(file->get()) != 0) return kWriteFailed;
  }
  // 28. Into place: the folders' entries are made durable first, so that a reported export survives
  // a power cut whole; the parent's own sync after the rename is best effort, the export being whole.
  if (!sync_path(artifacts_dir) || !sync_path(staging.path())) return kWriteFailed;
  // Refuses to replace, which closes the gap since the early lstat: a destination created in the
  // meantime is left untouched and reported as existing.
  if (std::error_code moved = core::rename_no_replace(staging.path(), final_path)) {
    if (moved == std::errc::file_exists || moved == std::errc::directory_not_empty) return kDestinationExists;
    return kWriteFailed;
  }
  // The staging path no longer names anything this export owns, so the destructor must not try to
  // remove it.
  staging.release();
  (void)sync_path(parent);
  // 29.
  result.manifest_sha256 = core::sha256_hex(text);
  // The files and bytes in the result count the copied artifacts only, while manifest_sha256
  // covers the exact text written to manifest.json.
  return result;
}

JsonValue export_result_to_value(const ExportResult& result) {
  JsonObject o;
  o.emplace("kind", "zu-run-export-result-v1");
  o.emplace("manifest_sha256", result.manifest_sha256);
  o.emplace("output", result.output);
  o.emplace("files", result.files);
  o.emplace("bytes", result.bytes);
  JsonList omitted;
  for (const auto& item : result.omitted_artifacts) omitted.push_back(omitted_artifact_to_value(item));
  o.emplace("omitted_artifacts", std::move(omitted));
  return o;
}

// The "kind" member separates this object from a successful result, so a reader can test it before
// looking for other members.
JsonValue export_error_to_value(const ExportError& error) {
  JsonObject o;
  o.emplace("kind", "zu-run-export-error-v1");
  o.emplace("code", error.code);
  o.emplace("message", error.message);
  return o;
}

}  // namespace zu::viewer

#include "runtime/events/event_readers.hpp"

namespace zu::viewer {

// Builds a snapshot from the saved files alone, using the same two readers as the export. A
// missing plan, one that does not parse and unreadable events all give the same error.
std::expected<RunSnapshot, ObservationError> snapshot_from_files(const std::filesystem::path& folder) {
  auto unreadable = [] {
    return std::unexpected(ObservationError{"unavailable", "The run's saved records cannot be read."});
  };
  auto plan = read_run_plan_file(folder);
  if (!plan) return unreadable();
  auto parsed = core::parse_json(*plan);
  if (!parsed) return unreadable();
  auto events = read_run_file(folder, "events.jsonl", kMaxWholeEventsBytes);
  if (!events) return unreadable();
  // The parsed plan is shared and const, so copies of the snapshot refer to one plan that none of
  // them can alter.
  return RunSnapshot{std::string(), std::make_shared<const JsonValue>(std::move(*parsed)), runtime::read_event_bytes(*events)};
}

}  // namespace zu::viewer
