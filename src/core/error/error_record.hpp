#pragma once
// The record most failures a user should read travel in: a finished message and the family of
// failure that made it. Only the message is ever shown.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zu::core {

enum class ErrorClass : std::uint8_t {
  Command = 0,   // command refusals: verbs, run-folder operations, bad options
  Document = 2,  // kind headers, schema checks, members of project, workflow and lock files
  Input = 3,     // input references, glob patterns, text that is not UTF-8, host runtime start
  Workflow = 4,  // finding workflows
  Routes = 5,    // route tables
  Io = 6,        // file system and run-store failures
  Host = 7,      // node hosts and stand-ins
  Schema = 9,    // carried schemas that are not JSON or do not compile
};

struct ErrorRecord {
  std::string message;
  ErrorClass error_class = ErrorClass::Command;

  // Adds context in front: "context: message"; the class is kept.
  ErrorRecord with_prefix(std::string_view context) const& {
    return {std::string(context) + ": " + message, error_class};
  }
  ErrorRecord with_prefix(std::string_view context) && {
    message.insert(0, std::string(context) + ": ");
    return std::move(*this);
  }
};

template <typename T>
using Result = std::expected<T, ErrorRecord>;

inline std::unexpected<ErrorRecord> fail(ErrorClass c, std::string message) {
  return std::unexpected(ErrorRecord{std::move(message), c});
}

// Displaying a record writes its message alone; the class never shows.
std::ostream& operator<<(std::ostream& out, const ErrorRecord& record);

// "no such file", "permission denied", or the failure's own wording; an operating-system error adds
// " (os error N)".
std::string io_error_text(std::error_code failure);
// The failure's standard text: for an operating-system error its description and number by the
// template "{} (os error {})" (ENOENT too: "No such file or directory (os error 2)"), else its message.
std::string os_error_text(std::error_code failure);
// "<context>: <message>", class Input: the context of an input reference put before its message.
ErrorRecord prefix_error(std::string_view context, std::string_view message);
// "<label>: <io_error_text>", class Io.
ErrorRecord io_error_with_path(std::string_view label, std::error_code failure);

}  // namespace zu::core

// Returns early from a function returning std::expected when `expr` holds an error.
#define ZU_TRY(var, expr)                                                       \
  auto var##_result_ = (expr);                                                  \
  if (!var##_result_) return std::unexpected(std::move(var##_result_).error()); \
  auto var = std::move(*var##_result_)

// The same for an expression whose success carries no value.
#define ZU_TRY_VOID(expr)                                                           \
  do {                                                                              \
    auto zu_try_result_ = (expr);                                                   \
    if (!zu_try_result_) return std::unexpected(std::move(zu_try_result_).error()); \
  } while (0)
