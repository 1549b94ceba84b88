#pragma once
// The printing conventions every verb shares: one JSON document or one line per write on standard
// output, errors on standard error after the program name, label rows, and paths shown relative to the
// working directory. Each stream is written under its own lock; write failures are dropped.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace zu::cli {

// The value as indented JSON and a newline, in one write.
void print_json(const core::JsonValue& value);
// The text and a newline, in one write. Here and in print_error a control character from outside text
// (a node's message, a name) is written as an escape, never as itself: lines and tabs stay.
void print_line(std::string_view text);
// The bytes as they are, in one write.
void write_stdout(std::string_view bytes);
// The bytes as they are on standard error (notes such as "note: ..." go out this way).
void write_stderr(std::string_view bytes);
// "<program name>: <message>\n" on standard error; "zezuv-ud" while the invoker is not yet known.
void print_error(std::string_view message);

// The label left-aligned in 10 columns (a longer one is not cut), then the value; no newline.
std::string format_label_row(std::string_view label, std::string_view value);

// A path or name from outside as it may stand in a terminal row or message: unchanged when it is UTF-8
// without a character `quote` escapes, otherwise quoted as `quote` writes it, so that an escape
// sequence in a folder's name shows as text instead of retitling or clearing the terminal.
std::string terminal_text(std::string_view text);

// The path relative to the base (usually the working directory) where the two share a start.
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& base);

// `display_path` against one base for many paths, the base taken apart once. A path written plainly
// below a plainly written base is cut at the base's text without being taken apart.
class PathDisplay {
 public:
  explicit PathDisplay(const std::filesystem::path& base);
  std::string operator()(const std::filesystem::path& path) const;
  // The same, always component by component.
  std::string by_components(const std::filesystem::path& path) const;

 private:
  std::vector<std::string> base_parts_;
  std::string base_first_;
  std::string plain_base_;  // the base's text when it is written plainly, else empty
};

// Makes a write to a pipe whose reader is gone fail instead of ending the process. Called once at start.
void ignore_sigpipe();

}  // namespace zu::cli
