/*
 * Expands a glob pattern by cutting it at "/" into segments and walking the folder tree from the
 * context's base, one segment per level. Literal segments are looked up directly, patterns are
 * compared with every entry of the folder through a compiled expression, and `**` recurses. The
 * walk collects whatever exists, folders included; expand_glob then sorts the paths, keeps the
 * regular files and records a display name for each. Class and wildcard translation works on whole
 * characters, not bytes.
 */
#include "core/inputs/glob.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/inputs/input_pattern.hpp"
#include "core/json/utf8.hpp"
#include "core/util/path_normalization.hpp"
#include "core/util/path_text.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

// Invalid bytes become U+FFFD, the same replacement that entry names get, so both sides of a match
// are in the same form.
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    out.push_back(step.valid ? step.value : U'\uFFFD');
    i += step.length;
  }
  return out;
}

std::string utf8_of(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// Follows links, so a link whose target is gone doesn't exist here.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool folder_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, because stat would report the target and never the link.
bool link_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entries that could be read, by name bytes; empty when the folder cannot be listed.
std::vector<DirEntryInfo> list_dir_sorted(const fs::path& folder) {
  std::vector<DirEntryInfo> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    DirEntryInfo entry;
    entry.path = it->path();
    entry.name = posix_path_text(entry.path.filename());
    entry.is_dir = folder_at(entry.path);
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const DirEntryInfo& a, const DirEntryInfo& b) { return a.path < b.path; });
  return out;
}

// Depth first; a path reached twice is listed once. Never fails.
void walk_glob(const fs::path& folder, std::span<const GlobSegment> segments, std::vector<fs::path>& results,
               std::set<fs::path>& seen) {
  if (segments.empty()) {
    if (seen.insert(folder).second) results.push_back(folder);
    return;
  }
  const std::span<const GlobSegment> rest = segments.subspan(1);
  if (const auto* literal = std::get_if<GlobLiteral>(&segments.front())) {
    const fs::path child = folder / literal->name;
    // The last segment only has to exist; earlier ones must be folders to descend into.
    if (rest.empty() ? path_exists(child) : folder_at(child)) walk_glob(child, rest, results, seen);
    return;
  }
  if (const auto* pattern = std::get_if<GlobPattern>(&segments.front())) {
    // Names beginning with a dot get no special treatment, so `*` matches them.
    for (const DirEntryInfo& entry : list_dir_sorted(folder))
      if ((rest.empty() || entry.is_dir) && RE2::FullMatch(entry.name, *pattern->expression))
        walk_glob(entry.path, rest, results, seen);
    return;
  }
  // Passing `segments` on unchanged below keeps `**` in force at every depth. Linked folders are
  // not entered, which stops a link to a parent from recursing forever. With `**` as the last
  // segment only folders are collected, and those are dropped by expand_glob.
  walk_glob(folder, rest, results, seen);  // ** standing for no folder
  for (const DirEntryInfo& entry : list_dir_sorted(folder))
    if (entry.is_dir && !link_at(entry.path)) walk_glob(entry.path, segments, results, seen);
}

}  // namespace

// The backslash keeps "^", "-", "]" and "\" from acting as class syntax: the glob `[^a]` becomes
// `[\^a]` and matches "^" or "a".
std::string glob_class_char_text(char32_t c) {
  const bool punctuation = (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return punctuation ? fmt::format("\\{}", static_cast<char>(c)) : utf8_of(c);
}

// Translates left to right: `*.tx[!a-c]` becomes `(?s)^.*\.tx[^a-c]$`. The `(?s)` lets "." match a
// newline, which a file name may contain.
std::string glob_segment_expression(std::string_view segment) {
  const std::vector<char32_t> s = scalars(segment);
  std::string out = "(?s)^";
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i];
    if (c == U'*') {
      while (i < s.size() && s[i] == U'*') ++i;
      out += ".*";
      continue;
    }
    if (c == U'?') {
      out += '.';
      ++i;
      continue;
    }
    if (c == U'[') {
      std::size_t j = i + 1;
      const bool negated = j < s.size() && s[j] == U'!';
      if (negated) ++j;
      const std::size_t first = j;
      if (j < s.size() && s[j] == U']') ++j;  // a ] right after the opening is a member
      while (j < s.size() && s[j] != U']') ++j;
      // Only a closed class is translated. Without a closing bracket the "[" is a literal and the
      // scan resumes right after it, so `a[b` matches just that name.
      if (j < s.size()) {
        std::string members;
        for (std::size_t k = first; k < j;) {
          // A range needs a character on both sides of the "-" inside the class; in `[a-]` the "-"
          // is an ordinary member.
          if (k + 2 < j && s[k + 1] == U'-') {
            // A reversed range such as `z-a` adds nothing, since the engine would refuse it.
            if (s[k + 2] >= s[k]) members += glob_class_char_text(s[k]) + "-" + glob_class_char_text(s[k + 2]);
            k += 3;
          } else {
            members += glob_class_char_text(s[k]);
            ++k;
          }
        }
        // If reversed ranges leave the class empty, it matches no character, and its negation
        // matches any one character.
        if (!members.empty())
          out += fmt::format("[{}{}]", negated ? "^" : "", members);
        else
          out += negated ? "." : "[^\\x00-\\x{10FFFF}]";
        i = j + 1;
        continue;
      }
      out += "\\[";
      ++i;
      continue;
    }
    const std::string literal = utf8_of(c);
    out += RE2::QuoteMeta(re2::StringPiece(literal));
    ++i;
  }
  out += '$';
  return out;
}

std::unique_ptr<RE2> compile_glob_segment(std::string_view segment) {
  return compile_input_pattern(glob_segment_expression(segment));
}

Result<std::vector<std::string>> expand_glob(const InputPathContext& context, std::string_view pattern) {
  if (pattern.starts_with('/'))
    return fail(ErrorClass::Input, fmt::format("{}: a glob pattern is relative to where it is written", pattern));
  std::vector<GlobSegment> segments;
  std::size_t start = 0;
  // Empty and "." pieces are skipped, so `a//b`, `./a/b` and `a/b/` all mean `a/b`. An empty
  // pattern has no segments and reaches only the base folder, which yields no files.
  while (start <= pattern.size()) {
    const std::size_t slash = std::min(pattern.find('/', start), pattern.size());
    const std::string_view piece = pattern.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "**") {
      segments.emplace_back(GlobAnyDirs{});
    } else if (piece.find_first_of("*?[") == std::string_view::npos) {
      segments.emplace_back(GlobLiteral{std::string(piece)});
    } else {
      std::shared_ptr<const RE2> expression = compile_glob_segment(piece);
      if (!expression)
        return fail(ErrorClass::Input, fmt::format("{}: {} is not a glob pattern", pattern, piece));
      segments.emplace_back(GlobPattern{std::move(expression)});
    }
  }

  std::vector<fs::path> results;
  std::set<fs::path> seen;
  walk_glob(context.base, segments, results, seen);
  // Depth-first order isn't path order, and `**` lists a folder's own matches before those of its
  // subfolders.
  std::sort(results.begin(), results.end());

  std::vector<std::string> out;
  for (const fs::path& result : results) {
    if (!regular_file_at(result)) continue;
    const std::string relative = posix_path_text(path_rest(result, context.base));
    std::string absolute = posix_path_text(make_absolute(result));
    // A name already recorded for the same file is kept.
    context.display_names.try_emplace(absolute, display_join(context.prefix, relative));
    out.push_back(std::move(absolute));
  }
  return out;
}

}  // namespace zu::core
