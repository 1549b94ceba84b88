/*
 * Serves a node's request to put a file into the store, from a work folder path, base64 text or a
 * JSON value. serve_file_put checks the raw members, reads them strictly, stores the bytes from
 * the one source given, then describes the stored file, registers it in the session's file table
 * and answers with the ref that staging returns. Path sources go through open_put_file, which
 * hands over an open descriptor rather than a path, so what was checked is what is stored.
 */
#include "runtime/executor/file_put.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <utility>

#include "core/media/media.hpp"
#include "core/text/base64.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/executor/host_session.hpp"
#include "runtime/host/wording.hpp"
#include "runtime/protocol/file_put.hpp"
#include "runtime/protocol/file_ref.hpp"
#include "runtime/step_attempt/run_file_table.hpp"
#include "runtime/step_attempt/staged_file.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

std::unexpected<RpcError> refuse(ErrorCode code, std::string message) {
  return std::unexpected(rpc_error_new(code, std::move(message)));
}
std::unexpected<RpcError> invalid_put(std::string message) { return refuse(ErrorCode::invalid_params, std::move(message)); }

// The three checks on the raw members, before the strict reading.
std::optional<std::string> check_members(const core::JsonObject& object) {
  // Counts the sources present, whatever their values: {} counts 0 and {"base64": "", "json":
  // null} counts 2, and both are refused. The json member gets no type check because any JSON
  // value may be stored.
  int sources = 0;
  for (std::string_view source : {"work_path", "base64", "json"}) sources += object.contains(source) ? 1 : 0;
  if (sources != 1) return "file.put takes exactly one of work_path, base64, json";
  constexpr std::array<std::string_view, 6> kFields = {"run_id", "work_path", "base64", "json", "kind", "name"};
  for (const auto& [name, value] : object)
    if (std::find(kFields.begin(), kFields.end(), name) == kFields.end())
      return "file.put: " + name + " is not one of its fields";
  if (auto it = object.find("work_path"); it != object.end() && !it->second.is_text()) return "file.put: work_path is text";
  if (auto it = object.find("base64"); it != object.end() && !it->second.is_text()) return "file.put: base64 is text";
  return std::nullopt;
}

// Owns one open descriptor. A move leaves -1 behind, so returning it from open_put_file closes the
// file once, when the last holder goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Compares whole components, so /w/ab is not inside /w/a as a text prefix test would say. The
// folder itself is not inside either: a component must remain after the prefix.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return p != path.end();
}

// The regular file the work path names inside the work folder, opened; none when it names nothing
// there.
std::optional<Descriptor> open_put_file(const fs::path& work_folder, std::string_view work_path) {
  // The path must be relative, with / as its only separator. An embedded NUL is refused because
  // open would stop reading the name there.
  if (work_path.empty() || work_path.front() == '/' || work_path.find('\\') != std::string_view::npos ||
      work_path.find('\0') != std::string_view::npos)
    return std::nullopt;
  fs::path joined = work_folder;
  std::size_t start = 0;
  // The bound is inclusive so that the empty segment after a trailing slash is visited too; start
  // then passes the size and ends the loop. Empty and "." segments are skipped, so a//./b joins as
  // a/b, while any ".." is refused, even in a/../b, which would stay inside.
  while (start <= work_path.size()) {
    std::size_t end = work_path.find('/', start);
    if (end == std::string_view::npos) end = work_path.size();
    std::string_view segment = work_path.substr(start, end - start);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") joined /= std::string(segment);
    start = end + 1;
  }
  std::error_code failure;
  // Both sides are resolved, so links are followed before the comparison: a link leading out of
  // the folder fails it, and a work folder itself reached through a link still matches. A path
  // that does not exist fails to resolve and yields none.
  fs::path folder = fs::canonical(work_folder, failure);
  if (failure) return std::nullopt;
  fs::path target = fs::canonical(joined, failure);
  if (failure || target == folder || !inside(target, folder)) return std::nullopt;
  // Opened without following a last link and without waiting on a FIFO; the descriptor's own status
  // decides, so a file swapped in after the checks above is never stored in its place.
  Descriptor fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // Directories, FIFOs and devices can open successfully, so the type is checked on the open
  // descriptor.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fd;
}

// The last segment that is neither empty nor ".".
std::string work_file_name(std::string_view work_path) {
  // Stays "file" when no segment names anything; out/a.png/ gives a.png.
  std::string name = "file";
  std::size_t start = 0;
  while (start <= work_path.size()) {
    std::size_t end = work_path.find('/', start);
    if (end == std::string_view::npos) end = work_path.size();
    std::string_view segment = work_path.substr(start, end - start);
    if (!segment.empty() && segment != ".") name = std::string(segment);
    start = end + 1;
  }
  return name;
}

}  // namespace

HostAnswer serve_file_put(HostSession& session, core::JsonValue params) {
  // Must run before params is moved into the strict reader. A value that is not an object skips
  // these checks and is left to that reader to refuse.
  if (params.is_object())
    if (auto refused = check_members(params.as_object())) return invalid_put(std::move(*refused));
  auto read = file_put_params_from_value(std::move(params));
  if (!read) return invalid_put("file.put: " + humanize_json_error(read.error()));
  if (read->kind && read->kind->empty()) return invalid_put("a file's kind is not empty");

  const Store& store = session.services()->store();
  // A refusal worded as a plain message is the node's; any other store failure is the engine's.
  auto store_failure = [&](const StoreError& error) -> HostAnswer {
    if (error.kind == StoreError::Kind::Message) return invalid_put(error.message());
    return std::unexpected(session.session_insert_locked(error.message()));
  };

  StoreResult<StoredFile> stored;
  // Defaults for a source that tells nothing: base64 keeps both, JSON changes only the kind, and a
  // work path sets both from its own text.
  std::string name = "file";
  std::string kind = "file";
  if (const auto* work = std::get_if<WorkPathSource>(&read->source)) {
    // The descriptor stays open until this block ends, which covers the store's read of it. Every
    // reason for having none gives the same outside_work_dir answer.
    auto file = open_put_file(session.work_folder(), work->work_path);
    if (!file) return refuse(ErrorCode::outside_work_dir, work->work_path + " names nothing inside the work dir");
    stored = store_descriptor(store, file->get(), work->work_path);
    name = work_file_name(work->work_path);
    kind = std::string(core::media_type_for_path(work->work_path));
  } else if (const auto* encoded = std::get_if<Base64Source>(&read->source)) {
    auto bytes = core::decode_base64(encoded->base64);
    if (!bytes) return invalid_put("base64 is not RFC 4648 base64 with padding");
    stored = store_bytes(store, *bytes);
  } else {
    const core::JsonValue& json = std::get<JsonSource>(read->source).json;
    // Checked before anything is written, so JSON refused for its markers leaves no stored bytes.
    if (auto marked = core::check_reserved_markers(json, "json"); !marked) return invalid_put(marked.error().message);
    stored = store_bytes(store, core::pretty_json(json));
    kind = "json";
  }
  if (!stored) return store_failure(stored.error());
  // Applied after the source's own choices, so the caller's name and kind win: a work path a.png
  // sent with name cover is called cover.
  if (read->name) name = std::move(*read->name);
  if (read->kind) kind = std::move(*read->kind);

  auto described = describe_stored_file(store, FileEntry{stored->digest, kind, name, std::nullopt, stored->size});
  if (!described) return store_failure(described.error());
  // Registered before staging, which is handed the same table.
  session.files()->insert_file_ref(*described);
  auto staged = store_file_with_facts(store, *described, session.files().get(), session.lines());
  if (!staged) return std::unexpected(session.session_insert_locked(std::move(staged).error()));
  return file_ref_to_value(*staged);
}

}  // namespace zu::runtime
