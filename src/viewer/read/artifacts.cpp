/*
 * Walks recorded values for file markers, indexes what it finds by digest, and later opens a file
 * by that digest. `record_value_files` gathers references through `collect_files` and adds the
 * places where the run would have put each copy; `read_artifact_bytes` tries those places in order
 * and hands out the first that passes `verify_artifact`. The index must therefore be filled before
 * a read, and a file seen only as an input gets no place from here.
 */
#include "viewer/read/artifacts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "runtime/folder/run_files.hpp"
#include "runtime/store/content_store.hpp"
#include "viewer/read/file_digests.hpp"

namespace zu::viewer {

namespace {

using core::JsonValue;

bool is_count(const JsonValue* v) { return v && v->is_u64(); }

}  // namespace

// The first marker that fits decides: `file`, then `list`, then `collection`. A file marker with a
// missing or malformed digest, kind or size adds nothing. With {"collection": [["a", {"file":
// ...}]]} the file gets the key "a", unless its marker has a non-empty key of its own; items of a
// list are passed no key.
void collect_files(const JsonValue& value, const std::optional<std::string>& key_hint,
                   std::vector<FileReference>& out) {
  if (!value.is_object()) return;
  if (const JsonValue* file = value.find("file"); file && file->is_object()) {
    const JsonValue* digest = file->find("digest");
    const JsonValue* kind = file->find("kind");
    const JsonValue* size = file->find("size");
    if (!digest || !digest->is_text() || !kind || !kind->is_text() || !is_count(size) ||
        !core::is_digest(digest->as_text()))
      return;
    FileReference ref;
    ref.artifact.digest = digest->as_text();
    ref.artifact.kind = kind->as_text();
    ref.artifact.size = size->as_u64();
    const JsonValue* name = file->find("name");
    // Without a text name the digest serves as one.
    ref.artifact.name = name && name->is_text() ? name->as_text() : digest->as_text();
    const JsonValue* key = file->find("key");
    if (key && key->is_text() && !key->as_text().empty()) ref.key = key->as_text();
    else ref.key = key_hint;
    out.push_back(std::move(ref));
    return;
  }
  if (const JsonValue* list = value.find("list"); list && list->is_list()) {
    for (const JsonValue& item : list->as_list()) collect_files(item, std::nullopt, out);
    return;
  }
  if (const JsonValue* collection = value.find("collection"); collection && collection->is_list()) {
    for (const JsonValue& entry : collection->as_list()) {
      // Entries that are not pairs of key and value are skipped, and the others are still read.
      if (!entry.is_list() || entry.as_list().size() != 2) continue;
      const JsonValue& key = entry.as_list()[0];
      collect_files(entry.as_list()[1], key.is_text() ? std::optional<std::string>(key.as_text()) : std::nullopt,
                    out);
    }
  }
}

void record_value_files(const core::JsonObject& values, Placement placement, std::string_view step_folder,
                        std::map<std::string, ArtifactEntry, std::less<>>& index) {
  std::vector<FileReference> files;
  std::vector<runtime::FileSlot> slots;
  for (const auto& [member, value] : values) {
    files.clear();
    collect_files(value, std::nullopt, files);
    std::vector<std::string> places;
    if (placement != Placement::Input) {
      // The run folder's own naming, so each file is looked for where the run put it.
      slots.clear();
      // The slots borrow the keys held in `files`, so the places are worked out before the loop
      // below moves anything out of it.
      for (const FileReference& ref : files)
        slots.push_back(
            {ref.key ? std::optional<std::string_view>(*ref.key) : std::nullopt, ref.artifact.kind});
      bool whole = value.is_object() && value.find("file") != nullptr;
      places = placement == Placement::NodeOutput ? runtime::step_output_places(step_folder, member, slots)
                                                  : runtime::workflow_output_places(member, whole, slots);
    }
    for (std::size_t n = 0; n < files.size(); ++n) {
      FileReference& ref = files[n];
      auto it = index.find(ref.artifact.digest);
      // The first reference to a digest fixes the entry's name and kind; later ones only add
      // places. The digest is copied first because the artifact is moved in the same call.
      if (it == index.end()) {
        std::string digest = ref.artifact.digest;
        it = index.emplace(std::move(digest), ArtifactEntry{std::move(ref.artifact), {}}).first;
      }
      if (n < places.size()) {
        auto& paths = it->second.paths;
        if (std::find(paths.begin(), paths.end(), places[n]) == paths.end())
          paths.push_back(std::move(places[n]));
      }
    }
  }
}

IoResult<core::UniqueFd> verify_artifact(const std::filesystem::path& folder, std::string_view candidate,
                                         const ViewArtifact& artifact, const runtime::HashBuffer& buffer) {
  auto file = open_run_file(folder, candidate);
  if (!file) return std::unexpected(std::move(file).error());
  struct stat st;
  if (::fstat(file->get(), &st) != 0) return std::unexpected(IoError::os_errno(errno));
  // The cheap test comes first: a file of another size is not hashed.
  if (static_cast<std::uint64_t>(st.st_size) != artifact.size) return std::unexpected(not_found_text(kSizeDiffers));
  // A file unchanged since it was hashed is not read again: a run's big files cost one read, not one
  // per request.
  const FileIdentity identity = file_identity(st);
  std::optional<std::string> digest = remembered_digest(identity);
  if (!digest) {
    // Taken before the read, since `remember_digest` keeps only files whose times are at least
    // three seconds before it: one changed at second 100 is remembered when hashed at 103, not at
    // 102.
    timespec hashed_at{};
    ::clock_gettime(CLOCK_REALTIME, &hashed_at);
    auto hashed = runtime::hash_file(file->get(), buffer);
    if (!hashed) return std::unexpected(IoError::os(hashed.error()));
    // The identity after the read must be the one before, or the bytes read may be of neither.
    struct stat after;
    if (::fstat(file->get(), &after) == 0 && same_file_identity(identity, file_identity(after)))
      remember_digest(identity, hashed_at, hashed->digest);
    digest = std::move(hashed->digest);
    // The caller gets the descriptor at its start, whatever hashing did to the offset.
    if (::lseek(file->get(), 0, SEEK_SET) != 0) return std::unexpected(IoError::os_errno(errno));
  }
  if (*digest != artifact.digest) return std::unexpected(not_found_text(kDigestDiffers));
  return std::move(*file);
}

IoResult<ArtifactFile> read_artifact_bytes(const RunDocument& document, const std::filesystem::path& folder,
                                           std::string_view digest) {
  return read_artifact_bytes(document, folder, digest, runtime::HashBuffer());
}

IoResult<ArtifactFile> read_artifact_bytes(const RunDocument& document, const std::filesystem::path& folder,
                                           std::string_view digest, const runtime::HashBuffer& buffer) {
  auto it = document.artifact_index.find(digest);
  if (it == document.artifact_index.end()) return std::unexpected(not_found_text(kNotRecorded));
  // A place that fails for whatever reason is passed over, so its own error is lost, and an entry
  // without places ends in the same `kUnavailable`.
  for (const std::string& path : it->second.paths) {
    auto file = verify_artifact(folder, path, it->second.artifact, buffer);
    if (file) return ArtifactFile{std::move(*file), it->second.artifact};
  }
  return std::unexpected(not_found_text(kUnavailable));
}

std::vector<RecordedArtifact> list_recorded_artifacts(const RunDocument& document) {
  std::vector<RecordedArtifact> out;
  out.reserve(document.artifact_index.size());
  // `placed` tells that a place is known, not that a file was found there.
  for (const auto& [digest, entry] : document.artifact_index) out.push_back({entry.artifact, !entry.paths.empty()});
  return out;
}

}  // namespace zu::viewer
