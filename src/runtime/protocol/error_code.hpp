#pragma once
// The 24 known error codes of the node protocol. An enumerator's position is the code's kind; its name
// is the protocol's name of the code (written, for one, as the code of a failed step's event).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zu::runtime {

enum class ErrorCode : std::uint8_t {
  parse_error,
  invalid_request,
  method_not_found,
  invalid_params,
  node_failure,
  node_error,
  cancelled,
  protocol_mismatch,
  load_failed,
  build_failed,
  capability_undeclared,
  over_bound,
  no_route,
  not_live,
  ceiling_exceeded,
  capability_refused,
  call_failed,
  job_unsettled,
  agent_unfinished,
  undeclared_resource,
  expression_error,
  outside_work_dir,
  unknown_file,
  internal,
};

inline constexpr std::size_t kErrorCodeCount = 24;

// -32700 for parse_error, ..., -32099 for internal.
std::int64_t error_code_value(ErrorCode kind);
std::string_view error_code_name(ErrorCode kind);
// The kind of a numeric code; none for every code the table does not list.
std::optional<ErrorCode> error_code_kind(std::int64_t code);

}  // namespace zu::runtime
