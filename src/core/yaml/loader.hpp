#pragma once
// The YAML loader: one strict-subset YAML text to a plain JsonValue whose objects keep the document's
// key order. Positions exist only in its errors.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"

namespace zu::core {

// A refusal of the loader. Line and column are 1-based (columns in characters); 0 means no position.
struct YamlError {
  std::string source;
  std::string message;
  std::string_view code;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// Loads exactly one document; `source` names the text in errors.
std::expected<JsonValue, YamlError> load_yaml(std::string_view text, std::string_view source);
// "source:line:column: message", or "source: message" without a position.
std::string yaml_error_text(const YamlError& error);
// Reads and loads a whole file. An unreadable file, one that is not a regular file or one larger than
// kMaxDocumentBytes is an Io error "display: reason"; a text that does not load is a Document error
// worded by yaml_error_text.
Result<JsonValue> read_yaml_file(const std::filesystem::path& path, std::string_view display);

struct TextPosition {
  std::uint32_t line;
  std::uint32_t column;
};
// Line breaks are LF, CR and CR LF (once); columns count Unicode scalar values.
TextPosition line_position(std::string_view text, std::size_t offset);
// The lines without their breaks; the last one is kept even when empty.
std::vector<std::string_view> split_lines(std::string_view text);
// Line `line` from column `column` on (both 1-based); nothing when there is no such line, empty when the
// line is shorter.
std::optional<std::string_view> rest_of_line(std::string_view text, std::size_t line, std::size_t column);

}  // namespace zu::core
