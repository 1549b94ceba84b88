/*
 * Answers a snapshot or a bounded batch of a run folder's events. Both calls open the run first,
 * which yields the plan, its digest, the scope and perhaps an open event log, and then hand the
 * log and an EventPrefix to one batch reader. The reader feeds the prefix the bytes a cursor
 * acknowledges and then each line it returns, so the cursor encoded afterwards covers exactly the
 * events handed out. The scope must be known before the reading, since the prefix carries it into
 * the next cursor.
 */
#include "runtime/observation/observation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/documents/document_validation.hpp"
#include "core/json/sha256.hpp"
#include "core/json/utf8.hpp"
#include "core/util/stop_scope.hpp"
#include "runtime/observation/plan_file.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

// Re-hashing the acknowledged prefix reads in the larger size, the line scan in the smaller; one
// buffer serves both and is shrunk in between.
constexpr std::size_t kPrefixChunk = 65536;
constexpr std::size_t kLineBuffer = 8192;

std::unexpected<ObservationError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(ObservationError{std::string(code), std::string(message)});
}
std::unexpected<ObservationError> unavailable() { return fail("unavailable", "The run record is unavailable."); }
std::unexpected<ObservationError> run_changed() {
  return fail("run_changed", "The selected run or acknowledged event prefix changed; request a fresh snapshot.");
}
std::unexpected<ObservationError> unreadable_event() {
  return fail("invalid_record", "The run contains an unreadable complete event.");
}

// Compares whole components, so /runs/ab is not inside /runs/a, as a plain text prefix would have
// it. Both paths must already be canonical, because ".." is not resolved here.
bool inside(const fs::path& folder, const fs::path& member) {
  auto f = folder.begin(), m = member.begin();
  for (; f != folder.end(); ++f, ++m)
    if (m == member.end() || *f != *m) return false;
  return true;
}

// A member of the canonical folder, links resolved: open and regular and inside the folder, or absent.
std::expected<std::optional<core::UniqueFd>, ObservationError> resolve_run_member(const fs::path& folder,
                                                                                   std::string_view name) {
  fs::path joined = folder / name;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(joined.c_str(), nullptr), &std::free);
  if (!real) {
    // A link whose target is missing also ends here and counts as absent.
    if (errno == ENOENT) return std::optional<core::UniqueFd>();
    return unavailable();
  }
  fs::path member(real.get());
  if (!inside(folder, member)) return unavailable();
  struct stat st {};
  if (::lstat(member.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return unavailable();
  // O_NOFOLLOW refuses a link put in place of the file since the path was resolved, and O_NONBLOCK
  // keeps the open from waiting if a FIFO has taken its place.
  core::UniqueFd fd(::open(member.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return unavailable();
  struct stat opened {};
  // The name could have come to mean another file between lstat and open; equal device and inode
  // show that the descriptor is the file that was examined.
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
      !S_ISREG(opened.st_mode))
    return unavailable();
  return std::optional<core::UniqueFd>(std::move(fd));
}

// The longest line read as an event, as the event log's own readers take it.
constexpr std::size_t kMaxObservedLineBytes = std::size_t{64} << 20;

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
std::expected<std::size_t, ObservationError> read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  // pread takes its own offset, so the descriptor's position is neither used nor moved. Short
  // reads are continued and interrupted ones repeated until the size is met or the file ends.
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unavailable();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// True for an empty text too. A bare line feed in the log therefore fails the read as an
// unreadable event instead of being skipped.
bool only_ascii_space(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

// A complete line (line feed included) as an event of this plan.
std::expected<core::JsonValue, ObservationError> read_event_line(std::string_view line, std::string_view plan) {
  if (only_ascii_space(line) || !core::is_utf8(line)) return unreadable_event();
  auto parsed = core::parse_json(line);
  if (!parsed || !parsed->is_object()) return unreadable_event();
  const core::JsonValue* event = parsed->find("event");
  if (!event || !event->is_text() || event->as_text().empty()) return unreadable_event();
  const core::JsonValue* kind = parsed->find("kind");
  if (!kind || !kind->is_text()) return unreadable_event();
  // Judged before the invocation, offset and plan members, so an event of another version that
  // lacks those is reported as unsupported_version and not as unreadable. `event` and a text
  // `kind` are needed even then.
  if (kind->as_text() != "zu-run-events-v1") return fail("unsupported_version", "The run event version is unsupported.");
  const core::JsonValue* invocation = parsed->find("invocation_id");
  if (!invocation || !invocation->is_text() || invocation->as_text().empty()) return unreadable_event();
  const core::JsonValue* offset = parsed->find("offset_ms");
  if (!offset || !offset->is_u64()) return unreadable_event();
  const core::JsonValue* event_plan = parsed->find("plan");
  // An event has to name the digest of the plan opened with it; one that names another plan ends
  // the whole call.
  if (!event_plan || !event_plan->is_text() || event_plan->as_text() != plan) return unreadable_event();
  return std::move(*parsed);
}

// Opens the folder, reads the plan, takes its parsed form and scope from the memo or works them
// out, and opens the event log if there is one. The memo saves work only: without it each step is
// done afresh.
std::expected<ObservedRun, ObservationError> open_observed_run(const fs::path& folder,
                                                             PlanMemo* memo = nullptr) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return unavailable();
  fs::path canonical(real.get());
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return unavailable();
  // The folder's identity, not its path, goes into the scope: a copy of the folder has another
  // inode and so refuses cursors made for the first.
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);

  auto plan_file = resolve_run_member(canonical, "plan.json");
  if (!plan_file) return std::unexpected(plan_file.error());
  if (!*plan_file) return unavailable();
  // A plan past the bound is one that cannot be read, as a resume finds it.
  auto read = read_plan_bytes((*plan_file)->get());
  if (!read) return unavailable();
  std::string bytes = std::move(*read);

  ObservedRun run;
  // Left empty without a memo; each use below is guarded by the same test.
  std::string bytes_digest = memo ? core::sha256_hex(bytes) : std::string();
  // Asks for a checked plan, so one kept only as parsed is parsed and validated again here, and
  // keep then raises its mark.
  std::optional<KeptPlan> kept = memo ? memo->find(bytes_digest, true) : std::nullopt;
  if (!kept) {
    auto plan = core::is_utf8(bytes) ? core::parse_json(bytes) : std::unexpected(core::JsonError{"invalid_json", {}});
    if (!plan || !plan->is_object()) return fail("invalid_record", "The run plan is not a readable JSON object.");
    const core::JsonValue* kind = plan->find("kind");
    if (!kind || !kind->is_text()) return fail("invalid_record", "The run plan has no readable document kind.");
    // Tested before the schema, which would otherwise turn a plan of another version into
    // invalid_record.
    if (kind->as_text() != "zu-graph-v1") return fail("unsupported_version", "The run plan version is unsupported.");
    if (!core::validate_document(core::DocumentKind::Graph, *plan, "plan.json"))
      return fail("invalid_record", "The run plan does not conform to zu-graph-v1.");
    const core::JsonValue* digest = plan->find("plan");
    if (!digest || !digest->is_text() || !core::is_digest(digest->as_text()))
      return fail("invalid_record", "The run plan has no valid plan digest.");
    kept = KeptPlan{nullptr, digest->as_text()};
    kept->plan = std::make_shared<const core::JsonValue>(std::move(*plan));
    if (memo) memo->keep(bytes_digest, bytes.size(), *kept, true);
  }
  // kept is this call's own copy, so moving the digest out leaves the memo's entry whole. The plan
  // may be moved out only after the scope below has been computed from it.
  run.plan_digest = std::move(kept->digest);
  std::optional<std::string> scope = memo ? memo->scope(bytes_digest, device, inode) : std::nullopt;
  if (!scope) {
    scope = observation_scope(device, inode, *kept->plan);
    if (memo) memo->keep_scope(bytes_digest, device, inode, *scope);
  }
  run.scope = std::move(*scope);
  run.plan = std::move(kept->plan);
  auto events = resolve_run_member(canonical, "events.jsonl");
  if (!events) return std::unexpected(events.error());
  // A missing log is no error: the descriptor stays empty and the reader takes that as a run with
  // no events yet.
  if (*events) run.events = std::move(**events);
  return run;
}

// With no limit every complete event is read.
std::expected<ReadBatch, ObservationError> read_event_batch(int fd, const std::optional<Cursor>& cursor,
                                                            EventPrefix& prefix, std::optional<std::uint64_t> limit,
                                                            std::string_view plan) {
  ReadBatch out;
  if (fd < 0) {
    // Without a log only a cursor that acknowledges nothing still fits: offset 0 with the digest
    // of no bytes. Any other means that a log once read is gone.
    if (!cursor || (cursor->offset == 0 && cursor->prefix == core::sha256_hex(""))) return out;
    return run_changed();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unavailable();
  // Taken once, so lines appended during the call wait for the next one and a log that keeps
  // growing cannot keep the loop going.
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  std::string buffer(kPrefixChunk, '\0');
  if (cursor) {
    if (cursor->offset > size) return run_changed();
    char last = '\n';
    // The prefix's count is both the loop's progress and the file position, so the bytes hashed
    // are contiguous from the start of the file.
    while (prefix.count() < cursor->offset) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPrefixChunk, cursor->offset - prefix.count()));
      auto n = read_at(fd, buffer.data(), want, prefix.count());
      if (!n) return std::unexpected(n.error());
      // The file ended before the offset although its size had covered it, so it was cut
      // meanwhile.
      if (*n == 0) return run_changed();
      prefix.consume(std::string_view(buffer.data(), *n));
      last = buffer[*n - 1];
    }
    // The last acknowledged byte must be a line feed, or the scan below would start in the middle
    // of a line. Offset 0 has no last byte and is exempt.
    if (cursor->offset != 0 && last != '\n') return run_changed();
    if (prefix.digest() != cursor->prefix) return run_changed();
  }

  // Lines from the acknowledged count to the size read once; a line is copied only when it spans reads.
  std::uint64_t at = prefix.count();
  // Holds the start of a line whose end has not been read. For a line of 10000 bytes at the start
  // of a read, the first read leaves 8192 bytes here, the second adds the 1808 up to and including
  // the line feed, and the event is parsed from this string.
  std::string carried;
  buffer.resize(kLineBuffer);
  while (at < size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kLineBuffer, size - at));
    auto n = read_at(fd, buffer.data(), want, at);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    at += *n;
    std::string_view chunk(buffer.data(), *n);
    for (std::size_t newline; (newline = chunk.find('\n')) != std::string_view::npos;) {
      std::string_view line = chunk.substr(0, newline + 1);
      chunk.remove_prefix(newline + 1);
      if (!carried.empty()) {
        carried.append(line);
        // From here the line is a view of carried, which must stay untouched until the line is
        // consumed.
        line = carried;
      }
      // A reader told to give up answers that the run cannot be read now, never a shortened batch.
      if (core::stop_requested()) return unavailable();
      auto event = read_event_line(line, plan);
      if (!event) return std::unexpected(event.error());
      // The line past the limit has been parsed and checked by now, so has_more promises a
      // readable event. It is not consumed: with a limit of 2 and three complete lines, the cursor
      // ends after the second and the next call starts with the third.
      if (limit && out.events.size() == *limit) {
        out.has_more = true;
        return out;
      }
      prefix.consume(line);
      out.events.push_back(std::move(*event));
      carried.clear();
    }
    // No record is this long: a damaged log of one huge line is not held whole to find its end.
    if (carried.size() + chunk.size() > kMaxObservedLineBytes) return unreadable_event();
    // What is left has no line feed yet. If the log ends here it is dropped without being
    // consumed, so a later call reads the line from its start once it is complete.
    carried.append(chunk);
  }
  return out;
}

}  // namespace

std::string observation_scope(std::uint64_t device, std::uint64_t inode, const core::JsonValue& plan) {
  core::Sha256 sha;
  static constexpr char kTag[] = "zu-observation-scope-v1";
  sha.update(kTag, sizeof kTag);  // the 23 characters and the terminating zero byte
  unsigned char numbers[16];
  for (int i = 0; i < 8; ++i) {
    // Shifting out the bytes makes the digest independent of the host's byte order: a device of
    // 0x0102 gives 02 01 and six zero bytes, followed by the inode's eight.
    numbers[i] = static_cast<unsigned char>(device >> (8 * i));
    numbers[8 + i] = static_cast<unsigned char>(inode >> (8 * i));
  }
  sha.update(numbers, sizeof numbers);
  // The canonical text goes into the hash piece by piece and is never assembled whole here.
  core::write_canonical_to(plan, [&](std::string& piece) { sha.update(piece.data(), piece.size()); });
  return sha.hex();
}

std::expected<EventBatch, ObservationError> observe_run(const fs::path& folder, std::optional<std::string_view> after,
                                                        std::uint64_t limit, PlanMemo* memo) {
  // The limit and the cursor's form are checked before the folder is touched, so a bad argument is
  // reported as such even when the run is unavailable.
  if (limit < 1 || limit > kObservationLimitMax)
    return fail("invalid_limit", "The observation batch limit must be between 1 and 1024.");
  std::optional<Cursor> cursor;
  if (after) {
    auto decoded = decode_cursor(*after);
    if (!decoded) return std::unexpected(decoded.error());
    cursor = std::move(*decoded);
  }
  auto run = open_observed_run(folder, memo);
  if (!run) return std::unexpected(run.error());
  EventPrefix prefix(run->scope);
  // A cursor of another folder or plan is refused before any event is read.
  if (cursor && cursor->scope != run->scope) return run_changed();
  auto batch = read_event_batch(run->events ? run->events.get() : -1, cursor, prefix, limit, run->plan_digest);
  if (!batch) return std::unexpected(batch.error());
  return EventBatch{encode_cursor(prefix), std::move(batch->events), batch->has_more};
}

std::expected<RunSnapshot, ObservationError> snapshot_run(const fs::path& folder, PlanMemo* memo) {
  auto run = open_observed_run(folder, memo);
  if (!run) return std::unexpected(run.error());
  EventPrefix prefix(run->scope);
  // With neither cursor nor limit the reader starts at byte 0 and never sets has_more, which is
  // why the snapshot has no such member.
  auto batch = read_event_batch(run->events ? run->events.get() : -1, std::nullopt, prefix, std::nullopt, run->plan_digest);
  if (!batch) return std::unexpected(batch.error());
  return RunSnapshot{encode_cursor(prefix), std::move(run->plan), std::move(batch->events)};
}

}  // namespace zu::runtime
