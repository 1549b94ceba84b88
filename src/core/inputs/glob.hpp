#pragma once
// Glob patterns of `files` inputs: each "/"-piece a literal name, `**` (this folder and every folder
// below it), or a pattern translated to a regular expression: `*` any run, `?` one character, classes
// with `!` as negation (never `^`) and no POSIX classes. Matches are regular files, sorted by path.

#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <re2/re2.h>

#include "core/error/error_record.hpp"
#include "core/inputs/input_files.hpp"

namespace zu::core {

struct GlobLiteral {
  std::string name;
};
struct GlobPattern {
  std::shared_ptr<const RE2> expression;  // matched against a whole entry name
};
struct GlobAnyDirs {};
using GlobSegment = std::variant<GlobLiteral, GlobPattern, GlobAnyDirs>;

struct DirEntryInfo {
  std::string name;  // invalid UTF-8 replaced by U+FFFD
  std::filesystem::path path;
  bool is_dir = false;  // following links; false when it cannot be examined
};

// The absolute paths of the regular files the pattern matches from the context's base, each with its
// display name recorded. "<pattern>: a glob pattern is relative to where it is written" and
// "<pattern>: <piece> is not a glob pattern" are class Input.
Result<std::vector<std::string>> expand_glob(const InputPathContext& context, std::string_view pattern);
// "(?s)^" + the translation + "$", compiled; none when the engine refuses it.
std::unique_ptr<RE2> compile_glob_segment(std::string_view segment);
// The regular-expression text of one segment, as compile_glob_segment compiles it.
std::string glob_segment_expression(std::string_view segment);
// A class member: ASCII punctuation behind a backslash, every other character itself.
std::string glob_class_char_text(char32_t c);

}  // namespace zu::core
