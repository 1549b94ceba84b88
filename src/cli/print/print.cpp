/*
 * Builds the text the commands show and writes it to standard output or standard error. The print
 * functions put a whole line together first and hand it to write_stdout or write_stderr, which
 * keep that stream's mutex until write_all is done, so lines from two threads do not mix. Paths
 * are shown relative to a base by comparing components, with a shortcut on the raw text when both
 * are written plainly.
 */
#include "cli/print/print.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "cli/print/invoker.hpp"
#include "core/json/utf8.hpp"
#include "core/text/lossy_utf8.hpp"
#include "core/text/text.hpp"

namespace zu::cli {

namespace {

// Allocated once and not freed, so the mutex still exists for code that prints while static
// objects are destroyed at exit.
std::mutex& stdout_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::mutex& stderr_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Writes everything or gives up at the first error; a failure is nobody's business but the reader's.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal came before any byte was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      return;
    }
    // write may take fewer bytes than asked for, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Copies valid runs whole and puts U+FFFD in place of each byte where decoding fails: a, FF, b
// becomes a, EF BF BD, b. Moving on by a single byte after a failure lets decoding pick up at the
// next valid start.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the valid run being copied
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto step = core::decode_utf8(bytes, i);
    if (step.valid) {
      i += step.length;
      continue;
    }
    out.append(bytes.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    i += 1;
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

// A path's components as text: the root as "/", "." left out, empty names (trailing "/") left out.
std::vector<std::string> component_texts(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& raw = part.native();
    if (raw.empty() || raw == ".") continue;
    if (!raw.empty() && raw.find_first_not_of('/') == std::string::npos) {
      if (out.empty()) out.emplace_back("/");
      continue;
    }
    out.push_back(lossy_utf8(raw));
  }
  return out;
}

// The first component without the clean-up of component_texts, so a leading "." still shows: "./a"
// gives "." and "a" gives "a".
std::string first_written(const std::filesystem::path& path) {
  auto it = path.begin();
  if (it == path.end()) return {};
  const std::string& raw = it->native();
  if (!raw.empty() && raw.find_first_not_of('/') == std::string::npos) return "/";
  return raw;
}

}  // namespace

void write_stdout(std::string_view bytes) {
  std::lock_guard lock(stdout_lock());
  write_all(STDOUT_FILENO, bytes);
}

void write_stderr(std::string_view bytes) {
  std::lock_guard lock(stderr_lock());
  write_all(STDERR_FILENO, bytes);
}

void print_json(const core::JsonValue& value) {
  std::string text = core::pretty_json(value);
  text.push_back('\n');
  write_stdout(text);
}

void print_line(std::string_view text) {
  std::string line = core::escape_controls(text);
  line.push_back('\n');
  write_stdout(line);
}

void print_error(std::string_view message) {
  std::string_view name = program_name(current_invoker().value_or(Invoker::ZezuvUd));
  std::string line;
  line.reserve(name.size() + message.size() + 3);
  line.append(name).append(": ").append(core::escape_controls(message)).push_back('\n');
  write_stderr(line);
}

std::string format_label_row(std::string_view label, std::string_view value) {
  constexpr std::size_t kColumn = 10;
  std::string row;
  row.reserve(std::max(label.size(), kColumn) + value.size());
  row.append(label);
  // Width is counted in bytes: "cache" gets five spaces, while a label of 10 bytes or more gets
  // none and touches the value.
  if (label.size() < kColumn) row.append(kColumn - label.size(), ' ');
  row.append(value);
  return row;
}

std::string terminal_text(std::string_view text) { return core::quote_if_needed(text); }

std::string display_path(const std::filesystem::path& path, const std::filesystem::path& base) {
  return PathDisplay(base)(path);
}

namespace {

// Names joined by single slashes, none of them empty or ".", all of them UTF-8: a text whose components
// are the text's own pieces.
bool plain_names(std::string_view text) {
  if (text.empty() || !core::is_utf8(text)) return false;
  for (std::size_t at = 0;;) {
    const std::size_t slash = text.find('/', at);
    const std::string_view name = text.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // A leading, doubled or trailing slash yields an empty name and so false; ".." passes like any
    // other name.
    if (name.empty() || name == ".") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

}  // namespace

PathDisplay::PathDisplay(const std::filesystem::path& base)
    : base_parts_(component_texts(base)), base_first_(first_written(base)) {
  const std::string& text = base.native();
  // The root and relative bases leave plain_base_ empty, which sends every path through
  // by_components.
  if (text.size() > 1 && text.front() == '/' && plain_names(std::string_view(text).substr(1))) plain_base_ = text;
}

std::string PathDisplay::operator()(const std::filesystem::path& path) const {
  // Below the base, its components are the base's and then the rest's own pieces: they are what remains
  // once the shared ones are dropped.
  const std::string& text = path.native();
  // The slash after the base is tested so that /a/bc is not taken to lie below /a/b. The base
  // itself is too short for this branch and comes out as "." from by_components.
  if (!plain_base_.empty() && text.size() > plain_base_.size() + 1 && text.starts_with(plain_base_) &&
      text[plain_base_.size()] == '/') {
    const std::string_view rest = std::string_view(text).substr(plain_base_.size() + 1);
    if (plain_names(rest)) return std::string(rest);
  }
  return by_components(path);
}

std::string PathDisplay::by_components(const std::filesystem::path& path) const {
  auto parts = component_texts(path);
  std::size_t shared = 0;
  while (shared < parts.size() && shared < base_parts_.size() && parts[shared] == base_parts_[shared]) ++shared;
  // Paths that share nothing, or start differently ("./a" against "a"), are shown as written.
  if (shared == 0 || first_written(path) != base_first_) return lossy_utf8(path.native());
  std::string out;
  auto add = [&](std::string_view item) {
    if (!out.empty()) out.push_back('/');
    out.append(item);
  };
  // One ".." for each base component past the shared ones: base /a/b and path /a/c/d share "/" and
  // "a", which gives "../c/d".
  for (std::size_t i = shared; i < base_parts_.size(); ++i) add("..");
  for (std::size_t i = shared; i < parts.size(); ++i) add(parts[i]);
  return out.empty() ? std::string(".") : out;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace zu::cli
