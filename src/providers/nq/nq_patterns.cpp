/*
 * Tests gateway texts against fixed RE2 patterns; an empty text, or one with a single character
 * outside its pattern, gives false.
 */
#include "providers/nq/nq_patterns.hpp"

#include <re2/re2.h>

namespace zu::providers {

namespace {

// FullMatch anchors at both ends, which is why the patterns below carry no ^ or $.
bool full_match(const RE2& pattern, std::string_view text) { return RE2::FullMatch(text, pattern); }

}  // namespace

bool nq_request_id_text(std::string_view text) {
  static const RE2 pattern("[A-Za-z0-9][A-Za-z0-9_.-]{0,95}");
  return full_match(pattern, text);
}

bool nq_error_code_text(std::string_view text) {
  static const RE2 pattern("[a-z][a-z0-9_]{0,63}");
  return full_match(pattern, text);
}

bool nq_mills_text(std::string_view text) {
  // "0.5" and "12" match; "007", "1." and "-3" do not.
  static const RE2 pattern(R"((?:0|[1-9][0-9]{0,19})(?:\.[0-9]{1,18})?)");
  return full_match(pattern, text);
}

bool nq_job_id_text(std::string_view text) {
  static const RE2 pattern("[A-Za-z0-9][A-Za-z0-9_.-]{0,159}");
  return full_match(pattern, text);
}

bool nq_rig_type_text(std::string_view text) {
  static const RE2 pattern("[A-Za-z0-9_.:-]{1,96}");
  return full_match(pattern, text);
}

}  // namespace zu::providers
