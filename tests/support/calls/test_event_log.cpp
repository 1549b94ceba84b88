/*
 * An append builds one canonical JSON line, decides under the lock whether an injected failure
 * applies, and only then writes to the file. Names are kept for completed appends only, and that
 * list also supplies the line counts noted at each sync and the occurrence numbers of events. The
 * readers at the end work from the file alone and need no log object.
 */
#include "calls/test_event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zu::testing {

using core::JsonObject;
using core::JsonValue;

TestEventLog::TestEventLog(std::filesystem::path path, std::string invocation_id)
    : path_(std::move(path)), invocation_id_(std::move(invocation_id)) {
  // A failed open is not reported here: fd_ stays negative and each append then returns an Io
  // error.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

TestEventLog::~TestEventLog() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<JsonValue> TestEventLog::append_run_event(std::string_view event, const JsonObject& fields) {
  JsonObject record;
  record.insert({"kind", JsonValue("zu-run-events-v1")});
  record.insert({"event", JsonValue(event)});
  record.insert({"invocation_id", JsonValue(invocation_id_)});
  for (const auto& [name, value] : fields) record.insert({name, value});
  JsonValue line(std::move(record));
  std::string text = core::canonical_json(line) + "\n";

  std::lock_guard lock(m_);
  // Refused appends count as well, so fail_append(3) hits the third attempt even if an earlier one
  // failed.
  ++attempts_;
  // Occurrences count completed appends of this name plus the current one. After fail_event("x",
  // 2), the first "x" is written and the second refused; a repeat is again number 2 and is refused
  // too.
  std::size_t occurrence = 1;
  for (const auto& n : names_) occurrence += n == event ? 1 : 0;
  bool fails = (fail_number_ && *fail_number_ == attempts_) ||
               (fail_event_ && fail_event_->first == event && fail_event_->second == occurrence);
  if (fails || fd_ < 0)
    return core::fail(core::ErrorClass::Io, "the " + std::string(event) + " event could not be written: no space left on device");
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from the bytes already accepted; an
  // interrupted call is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::fail(core::ErrorClass::Io, core::io_error_text(std::error_code(errno, std::generic_category())));
    done += static_cast<std::size_t>(n);
  }
  // Reached only once the whole line has been handed to the system.
  names_.emplace_back(event);
  return line;
}

core::Result<void> TestEventLog::sync_data() {
  std::lock_guard lock(m_);
  // Noted before any failure, so a failed sync counts too. Two appends, a sync, one append and a
  // sync give 2 and 3; lines already in the file when it was opened are not included.
  lines_at_syncs_.push_back(names_.size());
  if (fail_sync_) return core::fail(core::ErrorClass::Io, "input/output error");
  if (::fdatasync(fd_) != 0)
    return core::fail(core::ErrorClass::Io, core::io_error_text(std::error_code(errno, std::generic_category())));
  return {};
}

void TestEventLog::fail_append(std::size_t number) {
  std::lock_guard lock(m_);
  fail_number_ = number;
}

void TestEventLog::fail_event(std::string event, std::size_t occurrence) {
  std::lock_guard lock(m_);
  // Replaces an earlier choice, so one event name at a time can be set to fail.
  fail_event_ = {std::move(event), occurrence};
}

void TestEventLog::fail_sync(bool fail) {
  std::lock_guard lock(m_);
  fail_sync_ = fail;
}

std::size_t TestEventLog::appends() const {
  std::lock_guard lock(m_);
  return names_.size();
}

std::size_t TestEventLog::syncs() const {
  std::lock_guard lock(m_);
  return lines_at_syncs_.size();
}

std::vector<std::string> TestEventLog::names() const {
  std::lock_guard lock(m_);
  return names_;
}

std::vector<std::size_t> TestEventLog::lines_at_syncs() const {
  std::lock_guard lock(m_);
  return lines_at_syncs_;
}

// A file that cannot be opened reads as empty text and gives no records.
std::vector<JsonValue> read_event_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  std::vector<JsonValue> out;
  std::size_t start = 0;
  // Only text ended by a newline is taken, so "{}\n{" gives one record and the unfinished tail is
  // ignored.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto parsed = core::parse_json(std::string_view(text).substr(start, nl - start));
    // Complete lines that do not parse, or are not objects, are skipped without an error.
    if (parsed && parsed->is_object()) out.push_back(std::move(*parsed));
  }
  return out;
}

std::vector<JsonValue> events_named(const std::vector<JsonValue>& records, std::string_view event) {
  std::vector<JsonValue> out;
  for (const auto& r : records)
    if (const JsonValue* e = r.find("event"); e && e->is_text() && e->as_text() == event) out.push_back(r);
  return out;
}

}  // namespace zu::testing
