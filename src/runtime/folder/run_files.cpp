/*
 * Works out where the files of step and workflow outputs belong in a run folder, and puts single
 * files there. A value is walked for its files, each file gets a relative place built from its key
 * or position, and places that clash within one output are told apart by a hash marker, so equal
 * input gives equal places. StepFolders does the like for step folders but remembers which step
 * holds which name, so its answers depend on the order of recording. place_run_file takes such a
 * place and fills it by way of a temporary name and a rename.
 */
#include "runtime/folder/run_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/json/sha256.hpp"
#include "core/media/media.hpp"
#include "core/money/money.hpp"
#include "core/util/unique_fd.hpp"
#include "core/value/instance_id.hpp"
#include "runtime/store/atomic_file.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

bool kept_ascii(char c) {
  // "~" and "#" are not kept, which reserves them: "~" starts a hash marker and "#" a take suffix,
  // so neither can come from a sanitized name.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Splits at every "/", keeping empty pieces (a trailing "/" gives a last empty one).
std::vector<std::string_view> pieces_of(std::string_view text) {
  // The pieces are views into `text` and must not outlive its characters. An empty text gives one
  // empty piece.
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(at));
      return pieces;
    }
    pieces.push_back(text.substr(at, end - at));
    at = end + 1;
  }
}

struct FoundFile {
  // Borrowed from the walked value, which must stay alive and unchanged while the list is in use.
  const core::FileRef* file;
  std::optional<std::string> sub;
};

// A value's files in order, with the sub-path each carries: its own key, or for a file that is
// directly a collection entry's value, the entry's key.
void collect_files(const core::Value& value, std::vector<FoundFile>& out) {
  switch (value.kind()) {
    case core::ValueKind::File: {
      const core::FileRef& f = value.as_file();
      // An empty key counts as none, and the file is then named by its position.
      out.push_back({&f, f.key && !f.key->empty() ? f.key : std::nullopt});
      break;
    }
    case core::ValueKind::List:
      for (const core::Value& item : value.as_list()) collect_files(item, out);
      break;
    case core::ValueKind::Object:
      for (const auto& [name, member] : value.as_object()) collect_files(member, out);
      break;
    case core::ValueKind::Collection:
      for (const core::CollectionEntry& entry : value.as_collection().entries) {
        if (entry.value.is_file()) {
          const core::FileRef& f = entry.value.as_file();
          // The file's own key wins over the entry's.
          out.push_back({&f, f.key && !f.key->empty() ? *f.key : entry.key});
        } else {
          collect_files(entry.value, out);
        }
      }
      break;
    default: break;
  }
}

std::vector<FileSlot> file_slots_of(const std::vector<FoundFile>& files) {
  // The keys in the slots are views into the `sub` strings of `files`, so that vector must outlive
  // the slots.
  std::vector<FileSlot> slots;
  slots.reserve(files.size());
  for (const FoundFile& found : files)
    slots.push_back(
        {found.sub ? std::optional<std::string_view>(*found.sub) : std::nullopt, found.file->kind});
  return slots;
}

// The sub-path of each file (its key made safe, or its position) beside the text its marker is made of.
std::pair<std::vector<std::string>, std::vector<std::string>> file_subs_of(
    const std::vector<FileSlot>& files) {
  std::vector<std::string> subs, keys;
  subs.reserve(files.size());
  keys.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The marker is made from the raw key, not the cleaned one. The keys "a b" and "a_b" both
    // clean to "a_b", but their hashes differ, so the markers can tell them apart.
    keys.push_back(files[i].key ? std::string(*files[i].key) : std::to_string(i));
    subs.push_back(files[i].key ? sanitize_relative_path(*files[i].key) : keys.back());
  }
  return {std::move(subs), std::move(keys)};
}

std::string place_with_marker(std::string_view text, std::string_view key, std::size_t round) {
  // Round 0 hashes the key alone, round 1 hashes the key with "#1" after it, and so on, so a
  // marker that is itself taken leads to another one. Eight hex digits keep the name short.
  std::string digest =
      round == 0 ? core::sha256_hex(key) : core::sha256_hex(fmt::format("{}#{}", key, round));
  return fmt::format("{}~{}", text, std::string_view(digest).substr(0, 8));
}

std::string take_suffix(const InstancePath& path) {
  // The plain first take gets no suffix, so a step that runs once has a bare folder name. The path
  // {2} gives "#2" and {2, 1} gives "#2.1".
  if (path.size() == 1 && path[0] == 1) return {};
  std::string suffix = "#";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) suffix += '.';
    suffix += std::to_string(path[i]);
  }
  return suffix;
}

// The default argument is evaluated at the call, so call this before anything else can change
// errno.
std::error_code files_errno_code(int e = errno) { return {e, std::system_category()}; }

int openat_retrying(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    // A signal can interrupt an open before it has done anything; that is not a failure, so it is
    // tried again.
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Copies to the end of `from`; every piece read also goes into `hashed` when one is given.
std::error_code copy_bytes(int from, int to, core::Sha256* hashed = nullptr) {
  constexpr std::size_t kChunk = 64 * 1024;
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    ssize_t n = ::read(from, buffer.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files_errno_code();
    }
    if (n == 0) return {};
    // Hashes exactly the bytes that are about to be written, so the digest speaks for the copy
    // without a second read of the source.
    if (hashed) hashed->update(buffer.get(), static_cast<std::size_t>(n));
    const char* p = buffer.get();
    std::size_t left = static_cast<std::size_t>(n);
    // A write may take fewer bytes than it was given; the loop goes on from where it stopped.
    while (left > 0) {
      ssize_t w = ::write(to, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return files_errno_code();
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

std::expected<std::string, std::error_code> digest_of_fd(int fd) {
  auto hashed = hash_file(fd);
  if (!hashed) return std::unexpected(hashed.error());
  return std::move(hashed->digest);
}

}  // namespace

std::string sanitize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {
      char c = static_cast<char>(bytes[i++]);
      out += kept_ascii(c) ? c : '_';
      continue;
    }
    std::int32_t start = i;
    UChar32 c;
    // Moves `i` past the whole sequence and gives a negative `c` for malformed UTF-8. A rejected
    // character therefore becomes one "_", however many bytes it has.
    U8_NEXT(bytes, i, length, c);
    // Letters and numbers of any script keep their original bytes. Combining marks are in neither
    // group, so an accent written as a character of its own becomes "_".
    if (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0)
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    else
      out += '_';
  }
  // Underscores at both ends go: "my step!" becomes "my_step_" and then "my_step". A text with
  // nothing else left, or an empty one, becomes "step", so the result is never empty.
  std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "step";
  std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string sanitize_relative_path(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view piece : pieces_of(text)) {
    if (!first) out += '/';
    first = false;
    std::string clean = sanitize_name(piece);
    // Dots survive sanitize_name, so pieces that would name the current or the parent folder are
    // caught here: "a/../b" becomes "a/_/b". The cleaned piece is tested as well because trimming
    // can uncover such a name, as "_.._" cleans to "..". An empty piece becomes "_", so the result
    // never starts with a slash.
    bool special = piece.empty() || piece == "." || piece == ".." || clean == "." || clean == "..";
    out += special ? std::string("_") : clean;
  }
  return out;
}

std::string step_folder_name(std::string_view id, const InstancePath& path) {
  // Two ids that clean to the same text share this name; StepFolders is what keeps them apart.
  return sanitize_name(id) + take_suffix(path);
}

InstancePath instance_path_of(std::string_view text) {
  std::optional<core::InstanceId> id = core::parse_instance_id(text);
  // A text that is no instance id, or one without takes, counts as the first take, which
  // take_suffix leaves unmarked.
  if (!id || id->takes.empty()) return {1};
  return std::move(id->takes);
}

std::string with_kind_extension(std::string_view name, std::string_view kind) {
  std::string_view ext = core::extension_for_kind(kind);
  // A name that already ends in the extension does not get it twice, and a kind without an
  // extension leaves the name alone.
  if (ext.empty() || name.ends_with(ext)) return std::string(name);
  return fmt::format("{}{}", name, ext);
}

std::string fit_name(std::string_view piece, std::string_view suffix) {
  // File systems commonly allow 255 bytes in one name, so only longer pieces are shortened.
  if (piece.size() < 256) return std::string(piece);
  std::string_view stem = piece;
  if (piece.ends_with(suffix)) {
    stem.remove_suffix(suffix.size());
  } else {
    suffix = {};
  }
  // 238 bytes of stem and suffix, one "~" and 16 hex digits make 255. With a four-byte suffix the
  // stem keeps at most 234 bytes; the step back that follows avoids cutting inside a UTF-8
  // character and can make it a little less.
  std::size_t room = suffix.size() < 238 ? 238 - suffix.size() : 0;
  std::size_t keep = std::min(stem.size(), room);
  while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  // The digest covers the whole piece, so two long names that differ only after the cut still end
  // up different.
  return fmt::format("{}~{}{}", stem.substr(0, keep), std::string_view(core::sha256_hex(piece)).substr(0, 16), suffix);
}

std::string fit_place(std::string_view place, std::string_view kind) {
  std::string_view ext = core::extension_for_kind(kind);
  std::vector<std::string_view> pieces = pieces_of(place);
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '/';
    // The limit holds for each name between slashes, so each is fitted by itself. Only the last
    // one is the file and has an extension to keep.
    out += fit_name(pieces[i], i + 1 == pieces.size() ? ext : std::string_view());
  }
  return out;
}

std::string step_file_place(std::string_view step_folder, std::string_view output, const std::optional<std::string>& sub,
                            std::string_view kind) {
  std::string n = sub ? fmt::format("{}/{}", output, *sub) : std::string(output);
  // The extension goes on before the fitting, so that fit_place finds it at the end and keeps it
  // when it shortens the name.
  n = with_kind_extension(n, kind);
  return fit_place(fmt::format("files/{}/{}", step_folder, n), kind);
}

std::vector<std::string> distinct_places(
    const std::vector<std::string>& subs, const std::vector<std::string>& keys,
    const std::function<std::string(std::size_t, const std::string&)>& make) {
  std::unordered_set<std::string> held;
  std::vector<std::string> places;
  places.reserve(subs.size());
  for (std::size_t i = 0; i < subs.size(); ++i) {
    // Finished places are compared, not sub-paths, since two different sub-paths can meet once the
    // extension is added.
    std::string place = make(i, subs[i]);
    // The first file keeps the plain place and later ones get a marker: two files with sub-path
    // "a_b" end as "a_b" and "a_b~" with eight hex digits. The place is made anew from the marked
    // sub-path, so the marker comes before an added extension. `keys` must be as long as `subs`.
    for (std::size_t round = 0; held.contains(place); ++round)
      place = make(i, place_with_marker(subs[i], keys[i], round));
    held.insert(place);
    places.push_back(std::move(place));
  }
  return places;
}

std::vector<std::string> step_output_places(std::string_view step_folder, std::string_view output,
                                            const std::vector<FileSlot>& files) {
  // A lone file takes the output's own name, and its key, if it has one, is not used.
  if (files.size() == 1) return {step_file_place(step_folder, output, std::nullopt, files[0].kind)};
  auto [subs, keys] = file_subs_of(files);
  return distinct_places(subs, keys, [&](std::size_t i, const std::string& sub) {
    return step_file_place(step_folder, output, sub, files[i].kind);
  });
}

std::vector<std::string> workflow_output_places(std::string_view output, bool whole,
                                                const std::vector<FileSlot>& files) {
  // Here a lone file takes the output's name only when it is the value itself. In a list of one it
  // goes below the output's name, as "0" when it has no key.
  if (whole && files.size() == 1)
    return {fit_place(fmt::format("outputs/{}", with_kind_extension(output, files[0].kind)), files[0].kind)};
  auto [subs, keys] = file_subs_of(files);
  return distinct_places(subs, keys, [&](std::size_t i, const std::string& sub) {
    std::string_view kind = files[i].kind;
    return fit_place(fmt::format("outputs/{}", with_kind_extension(fmt::format("{}/{}", output, sub), kind)),
                     kind);
  });
}

std::string StepFolders::stem_of(std::string_view step_path) const {
  const std::string plain = sanitize_name(step_path);
  std::string stem = plain;
  for (std::size_t round = 0;; ++round) {
    auto held = holders_.find(stem);
    // A name is usable when nobody holds it or this very step does; otherwise the next marker is
    // tried. Nothing is reserved here, so two steps that clean alike get the same answer until one
    // of them is recorded.
    if (held == holders_.end() || held->second == step_path) return stem;
    stem = place_with_marker(plain, step_path, round);
  }
}

std::string StepFolders::folder_of(std::string_view step_path, const InstancePath& take) const {
  // The takes of one step share the stem and differ only in the suffix.
  return stem_of(step_path) + take_suffix(take);
}

// Recording a step again changes nothing: stem_of returns the name it already holds, and
// try_emplace leaves that entry alone.
void StepFolders::record(std::string_view step_path) { holders_.try_emplace(stem_of(step_path), step_path); }

void StepFolders::fold(const core::JsonValue& event) {
  const core::JsonValue* kind = event.find("event");
  const core::JsonValue* path = event.find("path");
  // Only finished nodes claim a name. Folding the same events in the same order gives the same
  // names again; events of other kinds or without a text path are ignored.
  if (kind && kind->is_text() && kind->as_text() == "node_finished" && path && path->is_text())
    record(path->as_text());
}

std::vector<PlacedFile> step_file_places(std::string_view step_folder, const NamedValues& outputs) {
  std::vector<PlacedFile> placed;
  std::vector<FoundFile> files;
  for (const auto& [name, value] : outputs) {
    // Cleared for each output, so positions start at 0 again and clashes are settled within one
    // output.
    files.clear();
    collect_files(value, files);
    std::vector<std::string> places = step_output_places(step_folder, name, file_slots_of(files));
    for (std::size_t i = 0; i < files.size(); ++i)
      placed.push_back({std::move(places[i]), files[i].file->digest});
  }
  return placed;
}

std::vector<PlacedFile> output_places(std::string_view name, const core::Value& value) {
  std::vector<FoundFile> files;
  collect_files(value, files);
  // The places come back in the order of `files`, which lets the loop below pair them by index.
  std::vector<std::string> places = workflow_output_places(name, value.is_file(), file_slots_of(files));
  std::vector<PlacedFile> placed;
  placed.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    placed.push_back({std::move(places[i]), files[i].file->digest});
  return placed;
}

std::expected<std::string, std::error_code> file_digest(const fs::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(files_errno_code());
  core::UniqueFd fd(raw);
  return digest_of_fd(fd.get());
}

IoResult<void> place_run_file(const fs::path& folder, std::string_view place, const fs::path& source) {
  auto not_a_place = [&] {
    return std::unexpected(IoError::invalid_input(fmt::format("{} is not a place inside a run folder", place)));
  };
  // Places are checked here, not cleaned: a leading, trailing or doubled slash gives an empty
  // piece and is refused like "..".
  std::vector<std::string_view> pieces = pieces_of(place);
  for (std::string_view piece : pieces)
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\\') != std::string_view::npos)
      return not_a_place();
  // The source itself, never what a link in its place names.
  struct stat src;
  if (::lstat(source.c_str(), &src) != 0) return std::unexpected(IoError::os_errno(errno));
  if (!S_ISREG(src.st_mode)) return std::unexpected(IoError::invalid_data(std::string(kStoredCopyNotAFile)));

  // The folders inside the run folder are walked by descriptor, each opened without following a link,
  // so a link planted there cannot carry the file out of the run.
  int raw;
  do {
    raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(IoError::os_errno(errno));
  core::UniqueFd parent(raw);
  // Stops before the last piece, which names the file. `parent` ends as the folder that receives
  // it, and the later steps work relative to that descriptor.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string name(pieces[i]);
    int next = openat_retrying(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // Another process may create the folder between the open and this call, so EEXIST is no
      // failure. The second open still requires a real folder.
      if (::mkdirat(parent.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(IoError::os_errno(errno));
      next = openat_retrying(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // With these flags a link or a plain file in a folder's position gives one of these two
      // errors.
      if (errno == ELOOP || errno == ENOTDIR) return not_a_place();
      return std::unexpected(IoError::os_errno(errno));
    }
    parent.reset(next);
  }
  const std::string leaf(pieces.back());

  struct stat dst;
  // Comparing sizes first spares the hashing when the contents cannot be equal.
  if (::fstatat(parent.get(), leaf.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(dst.st_mode) &&
      dst.st_size == src.st_size) {
    // Already the same file, as after an earlier link. Going on would also leave the temporary
    // name behind, because rename does nothing when both names belong to one file.
    if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return {};
    std::string source_digest = source.filename().string();
    // A source named by a digest is compared by that name, without reading it.
    if (!core::is_digest(source_digest)) {
      auto d = file_digest(source);
      if (!d) return std::unexpected(IoError::os(d.error()));
      source_digest = std::move(*d);
    }
    int target = openat_retrying(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) return std::unexpected(IoError::os_errno(errno));
    core::UniqueFd target_fd(target);
    auto target_digest = digest_of_fd(target_fd.get());
    if (!target_digest) return std::unexpected(IoError::os(target_digest.error()));
    if (*target_digest == source_digest) return {};
  }

  // Made in the target's own folder, because a rename cannot cross file systems. A leftover of
  // that name is removed first, since both the link and the exclusive create below fail on an
  // existing one.
  const std::string temp = folder_temp_name();
  (void)::unlinkat(parent.get(), temp.c_str(), 0);
  // The error is passed in as a value, so it is fixed before the unlink can overwrite errno.
  auto fail_removing_temp = [&](std::error_code failure) {
    (void)::unlinkat(parent.get(), temp.c_str(), 0);
    return std::unexpected(IoError::os(failure));
  };
  // A file someone can write is copied, never linked: the run folder's name of it would be writable too.
  const bool may_link = (src.st_mode & 0222) == 0;
  // A link takes no second copy of the bytes. If it fails for whatever reason, the copy below is
  // tried and reports its own error.
  if (may_link && ::linkat(AT_FDCWD, source.c_str(), parent.get(), temp.c_str(), 0) == 0) {
    // The link names the source's entry itself; should a link have taken the source's name since it was
    // examined, the new name is that link, and it goes.
    struct stat linked;
    if (::fstatat(parent.get(), temp.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(linked.st_mode) ||
        linked.st_dev != src.st_dev || linked.st_ino != src.st_ino) {
      (void)::unlinkat(parent.get(), temp.c_str(), 0);
      return std::unexpected(IoError::invalid_data(std::string(kStoredCopyNotAFile)));
    }
  } else {
    // Another file system, or a writable source: a read-only copy instead.
    int in;
    // O_NONBLOCK keeps the open from hanging should a pipe have taken the source's name; the check
    // on the descriptor then turns it away.
    do {
      in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (in < 0 && errno == EINTR);
    if (in < 0 && errno == ELOOP) return std::unexpected(IoError::invalid_data(std::string(kStoredCopyNotAFile)));
    if (in < 0) return std::unexpected(IoError::os_errno(errno));
    core::UniqueFd in_fd(in);
    struct stat opened;
    if (::fstat(in_fd.get(), &opened) != 0) return std::unexpected(IoError::os_errno(errno));
    // Device and inode must be those examined at the start, so what is copied is the file whose
    // type and mode were checked.
    if (!S_ISREG(opened.st_mode) || opened.st_ino != src.st_ino || opened.st_dev != src.st_dev)
      return std::unexpected(IoError::invalid_data(std::string(kStoredCopyNotAFile)));
    // Writable by the owner only while it is being filled; the final mode is set once the bytes
    // are in.
    int out = openat_retrying(parent.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return std::unexpected(IoError::os_errno(errno));
    core::UniqueFd out_fd(out);
    // The copy reads the stored bytes anyway, so a source named by its digest is checked on the way:
    // bytes that no longer match their name are never placed.
    const bool named_by_digest = core::is_digest(source.filename().string());
    core::Sha256 hashed;
    if (std::error_code copied = copy_bytes(in_fd.get(), out_fd.get(), named_by_digest ? &hashed : nullptr))
      return fail_removing_temp(copied);
    if (named_by_digest && hashed.hex() != source.filename().string()) {
      (void)::unlinkat(parent.get(), temp.c_str(), 0);
      return std::unexpected(IoError::invalid_data(std::string(kStoredCopyDamaged)));
    }
    // Takes the source's mode without its write bits, so 0644 becomes 0444 and 0755 becomes 0555.
    // Linked files have no write bits either, so both roads end read-only. Setting the mode on the
    // descriptor keeps the umask out of it.
    if (::fchmod(out_fd.get(), (src.st_mode & 07777) & ~mode_t(0222)) != 0)
      return fail_removing_temp(files_errno_code());
  }
  // The rename replaces an older file in one step, so a reader sees either the old content or the
  // complete new one.
  if (::renameat(parent.get(), temp.c_str(), parent.get(), leaf.c_str()) != 0)
    return fail_removing_temp(files_errno_code());
  return {};
}

std::int64_t usd_to_micros(const core::JsonValue* value) {
  if (!value || !value->is_number()) return 0;
  // The exact conversion goes first; the floating-point road below serves only numbers it refuses.
  if (auto exact = core::usd_from_json(*value)) return exact->micros;
  double x = value->number_as_double();
  // Written as a negated comparison so that zero and negative numbers both give 0.
  if (!std::isfinite(x) || !(x > 0)) return 0;
  // Rounds to the nearest micro-dollar: 0.0000014 becomes 1.4 and then 1.
  double y = std::nearbyint(x * 1'000'000.0);
  // The bound is 2^63, the first double past the int64 range. Casting it or anything larger would
  // be undefined, so the result stays at the maximum.
  if (y >= 9'223'372'036'854'775'808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(y);
}

}  // namespace zu::runtime
