/*
 * Maps error kinds to their protocol numbers and names and back, all from one constant table. Kind
 * to number or name is a direct index by enumerator; number to kind is a search.
 */
#include "runtime/protocol/error_code.hpp"

#include <array>

namespace zu::runtime {

namespace {

struct CodeEntry {
  std::string_view name;
  std::int64_t code;
};

// Row i belongs to enumerator i. A forgotten row would still compile, leaving a last entry with an
// empty name and code 0.
constexpr std::array<CodeEntry, kErrorCodeCount> kCodes{{
    {"parse_error", -32700},
    {"invalid_request", -32600},
    {"method_not_found", -32601},
    {"invalid_params", -32602},
    {"node_failure", -32000},
    {"node_error", -32001},
    {"cancelled", -32002},
    {"protocol_mismatch", -32003},
    {"load_failed", -32004},
    {"build_failed", -32005},
    {"capability_undeclared", -32010},
    {"over_bound", -32011},
    {"no_route", -32012},
    {"not_live", -32013},
    {"ceiling_exceeded", -32014},
    {"capability_refused", -32015},
    {"call_failed", -32016},
    {"job_unsettled", -32017},
    {"agent_unfinished", -32020},
    {"undeclared_resource", -32021},
    {"expression_error", -32022},
    {"outside_work_dir", -32023},
    {"unknown_file", -32024},
    {"internal", -32099},
}};

}  // namespace

std::int64_t error_code_value(ErrorCode kind) { return kCodes[static_cast<std::size_t>(kind)].code; }

std::string_view error_code_name(ErrorCode kind) { return kCodes[static_cast<std::size_t>(kind)].name; }

// The codes have gaps, so the row can't be computed from the number: -32020 is found at row 18,
// agent_unfinished.
std::optional<ErrorCode> error_code_kind(std::int64_t code) {
  for (std::size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i].code == code) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

}  // namespace zu::runtime
