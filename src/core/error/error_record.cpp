#include "core/error/error_record.hpp"

namespace zu::core {

std::string io_error_text(std::error_code failure) {
  if (failure == std::errc::no_such_file_or_directory) return "no such file";
  if (failure == std::errc::permission_denied || failure == std::errc::operation_not_permitted)
    return "permission denied";
  return failure.message();
}

ErrorRecord io_error_with_path(std::string_view label, std::error_code failure) {
  return {std::string(label) + ": " + io_error_text(failure), ErrorClass::Io};
}

}  // namespace zu::core
