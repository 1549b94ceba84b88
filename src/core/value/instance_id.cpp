/*
 * Reads and writes step-instance ids. Parsing steps over each bracket whole to find the separating
 * "#", cuts the text there and reads the dotted numbers behind it. Leaving out the repeat keys
 * uses the same bracket scan, so both agree on where a key ends.
 */
#include "core/value/instance_id.hpp"

#include <limits>

namespace zu::core {

namespace {

// The end of the bracket that opens at `at` (one past its "]"), or none when it never closes.
std::optional<std::size_t> bracket_end(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
    const char quote = text[i];
    // The extra increment in the body skips an escaped character, so a backslash before a quote
    // keeps the key open. A trailing backslash can push i past the end, which is why the next
    // check uses >=.
    for (++i; i < text.size() && text[i] != quote; ++i)
      if (text[i] == '\\') ++i;
    if (i >= text.size()) return std::nullopt;
    ++i;
    if (i >= text.size() || text[i] != ']') return std::nullopt;
    return i + 1;
  }
  const std::size_t close = text.find(']', i);
  if (close == std::string_view::npos) return std::nullopt;
  return close + 1;
}

// The end of the instance path: the first "#" outside a bracket, or none.
std::optional<std::size_t> path_end(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '#') return i;
    if (text[i] != '[') {
      ++i;
      continue;
    }
    auto end = bracket_end(text, i);
    if (!end) return std::nullopt;
    i = *end;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> take_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit sum cannot wrap however long the input is:
    // 4294967295 passes, 4294967296 is refused.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::string format_instance_id(std::string_view path, const std::vector<std::uint32_t>& takes) {
  std::string id;
  id.reserve(path.size() + 1 + 4 * takes.size());
  id += path;
  id += '#';
  for (std::size_t k = 0; k < takes.size(); ++k) {
    if (k > 0) id += '.';
    id += std::to_string(takes[k]);
  }
  return id;
}

std::string InstanceId::text() const { return format_instance_id(path, takes); }

std::string InstanceId::declared_path() const {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] != '[') {
      out += path[i++];
      continue;
    }
    // An unclosed bracket drops the rest of the path: a['x gives a.
    i = bracket_end(path, i).value_or(path.size());
  }
  return out;
}

std::optional<InstanceId> parse_instance_id(std::string_view text) {
  const std::optional<std::size_t> hash = path_end(text);
  if (!hash) return std::nullopt;
  InstanceId id{std::string(text.substr(0, *hash)), {}};
  std::string_view rest = text.substr(*hash + 1);
  if (rest.empty()) return id;
  for (;;) {
    const std::size_t dot = rest.find('.');
    // Without a further dot, substr takes all that is left. A trailing dot, as in a#1., leaves an
    // empty piece on the next round, which take_number refuses.
    const std::optional<std::uint32_t> n = take_number(rest.substr(0, dot));
    if (!n) return std::nullopt;
    id.takes.push_back(*n);
    if (dot == std::string_view::npos) return id;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace zu::core
