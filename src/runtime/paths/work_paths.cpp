/*
 * Works out relative paths from the text of paths alone and shortens folder paths inside messages.
 * resolve_work_paths pairs the root with "." and each folder with its path from the root; the
 * pairs are then applied one after another to the same text. A match is replaced only if the code
 * points around it show a whole path and not a piece of a longer one.
 */
#include "runtime/paths/work_paths.hpp"

#include <algorithm>
#include <optional>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/text/lossy_utf8.hpp"

namespace zu::runtime {

namespace {

std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  // As the components of a path split: repeated and trailing separators say nothing, and "." only
  // at the start; ".." stays.
  for (const auto& part : path) {
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part.string());
  }
  return out;
}

bool letter_or_digit(UChar32 c) {
  // ICU's macros give a negative value for ill-formed bytes, which therefore count as a boundary
  // and not as part of a name.
  if (c < 0) return false;
  auto type = u_charType(c);
  return u_isUAlphabetic(c) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_separator(UChar32 c) { return c == '/' || c == '\\'; }

// The code point that ends right before `at`, if any.
std::optional<UChar32> before(std::string_view text, std::size_t at) {
  if (at == 0) return std::nullopt;
  auto bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = static_cast<std::int32_t>(at);
  UChar32 c;
  U8_PREV(bytes, 0, i, c);
  return c;
}

std::optional<UChar32> at_point(std::string_view text, std::size_t at, std::size_t* length = nullptr) {
  if (at >= text.size()) return std::nullopt;
  auto bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = static_cast<std::int32_t>(at);
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
  // The macro has moved i past the code point, so the difference is its length in bytes.
  if (length) *length = static_cast<std::size_t>(i) - at;
  return c;
}

bool word_part(UChar32 c) { return letter_or_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// With the folder /a/b, the match in /mnt/a/b is refused because a "t" stands before it.
bool stands_before(std::string_view text, std::size_t start) {
  auto c = before(text, start);
  return !c || !(word_part(*c) || is_separator(*c));
}

bool stands_after(std::string_view text, std::size_t end) {
  std::size_t length = 0;
  auto c = at_point(text, end, &length);
  if (!c || is_separator(*c)) return true;
  // A dot may end a sentence or begin an extension: "/a/b." is the folder, "/a/b.txt" is not,
  // since a letter follows the dot.
  if (*c == '.') {
    auto next = at_point(text, end + length);
    return !next || !letter_or_digit(*next);
  }
  return !word_part(*c);
}

std::string replace_one(std::string_view message, std::string_view folder, std::string_view display) {
  std::string out;
  out.reserve(message.size());
  std::size_t from = 0;
  for (;;) {
    std::size_t found = message.find(folder, from);
    if (found == std::string_view::npos) break;
    std::size_t end = found + folder.size();
    if (!stands_before(message, found) || !stands_after(message, end)) {
      // A refused match is copied as it stands, and the search goes on behind it.
      out.append(message.substr(from, end - from));
      from = end;
      continue;
    }
    out.append(message.substr(from, found - from));
    // The separator after the folder is written as "/" whichever it was: with the display "c",
    // "/a/b\x" becomes "c/x".
    if (end < message.size() && (message[end] == '/' || message[end] == '\\')) {
      // "." and a separator say nothing: the root's "/a/b" is "a/b".
      if (display != ".") {
        out.append(display);
        out.push_back('/');
      }
      ++end;
    } else {
      out.append(display);
    }
    from = end;
  }
  out.append(message.substr(from));
  return out;
}

}  // namespace

std::string join_path_text(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string relative_path(const std::filesystem::path& target, const std::filesystem::path& base) {
  std::vector<std::string> t = components(target), b = components(base);
  std::size_t shared = 0;
  while (shared < t.size() && shared < b.size() && t[shared] == b[shared]) ++shared;
  // Two absolute paths share at least the root, so this is met when, say, one is relative; only
  // the target's last component is shown then.
  if (shared == 0) return t.empty() ? std::string(".") : core::lossy_utf8(t.back());
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += '/';
    out += part;
  };
  // For /p/a/x seen from /p/b, "/" and "p" are shared, so one ".." for "b" and then "a" and "x"
  // give "../a/x".
  for (std::size_t i = shared; i < b.size(); ++i) add("..");
  for (std::size_t i = shared; i < t.size(); ++i) add(core::lossy_utf8(t[i]));
  return out.empty() ? "." : out;
}

std::string replace_folder_paths(std::string_view message, std::vector<FolderDisplay> pairs) {
  // Longest first, so a nested folder gets its own display before its parent can rewrite the start
  // of its path.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const FolderDisplay& a, const FolderDisplay& b) { return a.first.size() > b.first.size(); });
  std::string out(message);
  for (auto& [folder, display] : pairs) {
    std::string_view cut = folder;
    while (!cut.empty() && (cut.back() == '/' || cut.back() == '\\')) cut.remove_suffix(1);
    // A folder of separators only, such as "/", is empty after the cut and would match at every
    // position.
    if (cut.empty() || out.find(cut) == std::string::npos) continue;
    out = replace_one(out, cut, display);
  }
  return out;
}

std::string resolve_work_paths(const std::filesystem::path& project_root,
                               const std::vector<std::filesystem::path>& folders, std::string_view message) {
  std::vector<FolderDisplay> pairs;
  pairs.reserve(folders.size() + 1);
  pairs.emplace_back(project_root.string(), ".");
  for (const auto& folder : folders) pairs.emplace_back(folder.string(), relative_path(folder, project_root));
  return replace_folder_paths(message, std::move(pairs));
}

}  // namespace zu::runtime
