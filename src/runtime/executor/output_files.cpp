/*
 * Checks the output files a node names and later puts them into the store. `accept_output_file`
 * settles where an output comes from (the annotation marks, a file the run holds, or a file in the
 * work dir), and `store_output_file` acts on that decision. Files in the work dir can change
 * between the two steps, so each opens them through `open_work_file`, which checks the path again
 * as it goes.
 */
#include "runtime/executor/output_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error/error_record.hpp"
#include "core/media/media.hpp"

namespace zu::runtime {

namespace {

// Reads `errno` at the moment it is called, so it has to come straight after the failing system
// call, before anything else can overwrite the value.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// Only an open interrupted by a signal is tried again; any other error is left in `errno` for the
// caller.
int openat_retrying(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Looks for `..` as a whole component: `a/../b` is refused, while `a..b/c` passes.
bool plain_components(std::string_view work_path) {
  std::size_t at = 0;
  while (at <= work_path.size()) {
    std::size_t end = work_path.find('/', at);
    if (end == std::string_view::npos) end = work_path.size();
    std::string_view part = work_path.substr(at, end - at);
    if (part == "..") return false;
    at = end + 1;
  }
  return true;
}

// Whether `inner` lies strictly under `outer`, component by component.
bool strictly_under(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Whole components are compared, so `/work2/a` is not taken to lie under `/work`, as a test on
  // string prefixes would have it. Equal paths give false.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  for (; i != inner.end(); ++i)
    if (!i->empty()) return true;
  return false;
}

// {"kind": "zu-annotations-v1", "annotations": [marks]}, indented, members in that order.
std::string annotations_document(const core::JsonList& marks) {
  core::JsonObject document;
  document.insert({"kind", core::JsonValue("zu-annotations-v1")});
  document.insert({"annotations", core::JsonValue(marks)});
  return core::pretty_json_in_order(core::JsonValue(std::move(document)));
}

}  // namespace

// Opens the file one component at a time from the work dir's descriptor, refusing links, so a link
// put in place of a component after `canonical` was worked out makes the open fail. For `/w` and
// `/w/a/b.txt` it opens `/w`, then `a` in it, then `b.txt` in that. Both paths must already be
// canonical, since the relative path is worked out from their text alone.
std::expected<core::UniqueFd, std::error_code> open_work_file(const std::filesystem::path& work_dir,
                                                              const std::filesystem::path& canonical) {
  std::filesystem::path relative = canonical.lexically_relative(work_dir);
  core::UniqueFd dir(openat_retrying(AT_FDCWD, work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno_code());
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == "..") return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    parts.push_back(std::move(text));
  }
  if (parts.empty()) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    core::UniqueFd next(openat_retrying(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno_code());
    dir = std::move(next);
  }
  // Without `O_NONBLOCK`, opening a named pipe would wait for a writer; with it the open returns
  // and the check below refuses the pipe.
  core::UniqueFd file(openat_retrying(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(errno_code());
  struct stat st {};
  // The check is made on the descriptor, so it judges the very file that was opened and not
  // whatever the name leads to by now.
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno_code());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return file;
}

std::expected<AcceptedOutputFile, std::string> accept_output_file(const std::filesystem::path& work_dir,
                                                                  const RunFileTable& files,
                                                                  const PendingOutputFile& pending) {
  AcceptedOutputFile accepted{pending.name, pending.label, pending.key, AcceptedOutputFile::Annotations{}};
  // An output without a value keeps the `Annotations` source set above; its document is written
  // when it is stored.
  if (!pending.value) return accepted;
  if (const auto* stored = std::get_if<StoredOutput>(&*pending.value)) {
    auto held = files.lookup_run_file(stored->file.digest);
    if (!held) return std::unexpected("output " + pending.label + " names a file this run was not handed");
    // Digest, kind and size come from the run's own table, not from what the node sent.
    accepted.source = AcceptedOutputFile::RunFile{held->digest, held->kind, held->size};
    return accepted;
  }
  const WorkOutput& work = std::get<WorkOutput>(*pending.value);
  const std::string outside = "output " + pending.label + ": " + work.work_path + " is not a file inside the work dir";
  // The path is judged as written before the disk is touched. An absolute one has to go here,
  // because joining it with `/` below would discard `dir`.
  if (work.work_path.empty() || work.work_path.front() == '/' || !plain_components(work.work_path))
    return std::unexpected(outside);
  std::error_code failure;
  std::filesystem::path dir = std::filesystem::canonical(work_dir, failure);
  if (failure) return std::unexpected(outside);
  // `canonical` follows every link, so a link in the work dir that leads elsewhere is judged by
  // its target. It also fails for a file that does not exist, which gets the same answer.
  std::filesystem::path file = std::filesystem::canonical(dir / work.work_path, failure);
  if (failure || !strictly_under(file, dir)) return std::unexpected(outside);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(outside);
  // This open only shows that the file can be read now, so that a problem is reported at
  // acceptance. The descriptor is closed on return, and `store_output_file` opens the file again.
  auto opened = open_work_file(dir, file);
  if (!opened) {
    const std::error_code& error = opened.error();
    // A link or a non-file met on the descriptor walk was swapped in after the checks above.
    if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory ||
        error == std::errc::invalid_argument || error == std::errc::is_a_directory)
      return std::unexpected(outside);
    return std::unexpected("output " + pending.label + ": cannot read " + work.work_path + ": " +
                           core::io_error_text(error));
  }
  std::string kind = work.kind ? *work.kind : std::string(core::media_type_for_path(work.work_path));
  accepted.source = AcceptedOutputFile::WorkFile{std::move(file), std::move(dir), work.work_path, std::move(kind)};
  return accepted;
}

StoreResult<core::Value> store_output_file(const AcceptedOutputFile& file, const core::JsonList& marks,
                                           const Store& store) {
  // Digest, kind and size are blank here; each of the three branches must fill them before the
  // entry is described.
  FileEntry entry{{}, {}, file.name, file.key, 0};
  if (const auto* work = std::get_if<AcceptedOutputFile::WorkFile>(&file.source)) {
    auto opened = open_work_file(work->work_dir, work->canonical);
    if (!opened) {
      const std::error_code& error = opened.error();
      if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory ||
          error == std::errc::invalid_argument || error == std::errc::is_a_directory)
        return std::unexpected(StoreError::message_only("output " + file.label + ": " + work->work_path +
                                                        " is not a file inside the work dir"));
      return std::unexpected(StoreError::message_only("output " + file.label + ": cannot read " + work->work_path +
                                                      ": " + core::io_error_text(error)));
    }
    // The bytes are read from the descriptor just checked and not by path, so what is stored is
    // the file that passed.
    auto stored = store_descriptor(store, opened->get(), file.name);
    if (!stored) return std::unexpected(std::move(stored).error());
    entry.digest = stored->digest;
    entry.size = stored->size;
    entry.kind = work->kind;
  } else if (const auto* run = std::get_if<AcceptedOutputFile::RunFile>(&file.source)) {
    // Nothing is written for a file the run already holds; its recorded digest is enough to
    // describe it.
    entry.digest = run->digest;
    entry.size = run->size;
    entry.kind = run->kind;
  } else {
    // `marks` is used only in this branch; the other two sources leave it unread.
    auto stored = store_bytes(store, annotations_document(marks));
    if (!stored) return std::unexpected(std::move(stored).error());
    entry.digest = stored->digest;
    entry.size = stored->size;
    entry.kind = "annotations";
  }
  auto described = describe_stored_file(store, entry);
  if (!described) return std::unexpected(std::move(described).error());
  return core::Value(std::move(*described));
}

}  // namespace zu::runtime
