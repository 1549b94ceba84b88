#pragma once
// The short failure codes of local run control's lower layers (directory, record files, owner and
// exchange), as the words the results carry.

#include <cstdint>
#include <string_view>

namespace zu::runtime {

enum class ControlCode : std::uint8_t {
  Unavailable,            // something that should exist is missing or cannot be read or made
  Unauthorized,           // a path is not what a private control file must be
  RecordError,            // a record could not be written
  UnsupportedVersion,     // not a readable record, or a reply of an unknown form
  AcknowledgmentUnknown,  // the exchange broke after connecting: the owner may have acted
};

constexpr std::string_view control_code_name(ControlCode code) {
  switch (code) {
    case ControlCode::Unavailable: return "unavailable";
    case ControlCode::Unauthorized: return "unauthorized";
    case ControlCode::RecordError: return "record_error";
    case ControlCode::UnsupportedVersion: return "unsupported_version";
    case ControlCode::AcknowledgmentUnknown: return "acknowledgment_unknown";
  }
  return "unavailable";
}

}  // namespace zu::runtime
