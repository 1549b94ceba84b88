/*
 * Words system failures for users and builds error records with a class and a "context: message"
 * text. The two commonest file failures get short fixed phrases; others keep the system's message.
 */
#include "core/error/error_record.hpp"

#include <ostream>

namespace zu::core {

std::string os_error_text(std::error_code failure) {
  std::string text = failure.message();
  // The number is added only for these two categories, because another category's values are not
  // operating system codes.
  if (failure.category() == std::system_category() || failure.category() == std::generic_category()) {
    text += " (os error " + std::to_string(failure.value()) + ")";
  }
  return text;
}

std::string io_error_text(std::error_code failure) {
  // Comparing with `std::errc` matches by meaning, so differing platform codes for the same
  // condition are caught.
  if (failure == std::errc::no_such_file_or_directory) return "no such file";
  if (failure == std::errc::permission_denied || failure == std::errc::operation_not_permitted)
    return "permission denied";
  return os_error_text(failure);
}

ErrorRecord prefix_error(std::string_view context, std::string_view message) {
  std::string text(context);
  text += ": ";
  text += message;
  return {std::move(text), ErrorClass::Input};
}

ErrorRecord io_error_with_path(std::string_view label, std::error_code failure) {
  return {std::string(label) + ": " + io_error_text(failure), ErrorClass::Io};
}

std::ostream& operator<<(std::ostream& out, const ErrorRecord& record) { return out << record.message; }

}  // namespace zu::core
