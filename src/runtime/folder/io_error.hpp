#pragma once
// A failure of the run folder's file operations: the operating system's own error, or one of the few
// refusals made here, which carry their message (an input that names no place inside a run folder, an
// index entry that is not one).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error/error_record.hpp"

namespace zu::runtime {

struct IoError {
  enum class Kind : std::uint8_t { Os, InvalidInput, InvalidData, Other };

  Kind kind = Kind::Os;
  std::error_code code;
  std::string message;  // the refusal's text; empty for Os

  static IoError os(std::error_code code) { return {Kind::Os, code, {}}; }
  static IoError os_errno(int e) { return os({e, std::system_category()}); }
  static IoError invalid_input(std::string message) {
    return {Kind::InvalidInput, std::make_error_code(std::errc::invalid_argument), std::move(message)};
  }
  static IoError invalid_data(std::string message) {
    return {Kind::InvalidData, std::make_error_code(std::errc::illegal_byte_sequence), std::move(message)};
  }

  static IoError other(std::string message) {
    return {Kind::Other, std::make_error_code(std::errc::io_error), std::move(message)};
  }

  bool not_found() const { return kind == Kind::Os && code == std::errc::no_such_file_or_directory; }
  // The standard text: "<description> (os error N)" for the operating system's errors, else the message.
  std::string text() const { return kind == Kind::Os ? core::os_error_text(code) : message; }
  // The program's short words: "no such file", "permission denied", else the standard text.
  std::string short_text() const { return kind == Kind::Os ? core::io_error_text(code) : message; }
};

template <typename T>
using IoResult = std::expected<T, IoError>;

}  // namespace zu::runtime
