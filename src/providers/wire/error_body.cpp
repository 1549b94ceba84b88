/*
 * Boils a provider's error answer down to a short line that can be shown. read_error_field picks
 * the error object out of the body, and describe_error_body then tests its message against fixed
 * patterns and passes its other fields through redaction and the identifier check. The request id
 * comes from the headers instead and has to pass that same check. Whatever fails a check is left
 * out without an error.
 */
#include "providers/wire/error_body.hpp"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <vector>

namespace zu::providers {

namespace {

struct HintRule {
  const RE2* pattern;
  std::string_view hint;
};

// Built once, on first use. The patterns are never deleted, so they stay valid for calls made
// while the program shuts down. The order here is the order of the hints in the description.
const std::array<HintRule, 4>& hint_rules() {
  static const std::array<HintRule, 4> rules = {
      HintRule{new RE2(R"((?i)\binvalid (?:json )?schema\b)"), "invalid schema"},
      HintRule{new RE2(R"((?i)\brequired must include every key\b)"), "required must include every key"},
      HintRule{new RE2(R"((?i)\bunsupported parameter\b)"), "unsupported parameter"},
      HintRule{new RE2(R"((?i)\bresponse_format\b)"), "response_format"},
  };
  return rules;
}

// Providers send `code` as text or as an integer, so 429 and "429" read alike. Fractions, booleans
// and nested values give nothing.
std::optional<std::string> field_text(const core::JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_text()) return v->as_text();
  if (v->is_u64()) return std::to_string(v->as_u64());
  if (v->is_i64()) return std::to_string(v->as_i64());
  return std::nullopt;
}

}  // namespace

bool is_identifier_text(std::string_view text) {
  if (text.empty() || text.size() > 96) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> request_id_header(const HttpHeaders& headers) {
  for (std::string_view name : {"x-request-id", "x-openrouter-request-id", "request-id"}) {
    auto value = response_header(headers, name);
    if (!value) continue;
    if (is_identifier_text(*value)) return std::string(*value);
    // A present but unfit header ends the search; later names are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

std::string append_request_id(std::string message, const HttpHeaders& headers) {
  if (auto id = request_id_header(headers)) {
    message += " (request ";
    message += *id;
    message += ')';
  }
  return message;
}

std::optional<core::JsonValue> read_error_field(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const core::JsonValue* error = parsed->find("error");
  if (error == nullptr || !error->is_object()) return std::nullopt;
  if (const core::JsonValue* metadata = error->find("metadata")) {
    const core::JsonValue* raw = metadata->find("raw");
    if (raw != nullptr && raw->is_text()) {
      // `raw` is a text that itself holds JSON, hence the second parse. If it does not parse or
      // has no error object, the outer error is used.
      auto inner = core::parse_json(raw->as_text());
      if (inner) {
        const core::JsonValue* upstream = inner->find("error");
        // Returned as a value of its own, because `inner` ends with this block.
        if (upstream != nullptr && upstream->is_object()) return *upstream;
      }
    }
  }
  return *error;
}

// With the message "Invalid schema for response_format" and the code 400, the result is
// "message=invalid schema, response_format; code=400", provided redaction leaves the code as it
// is.
std::optional<std::string> describe_error_body(std::string_view body, const TextFilters& filters) {
  auto error = read_error_field(body);
  if (!error) return std::nullopt;
  std::vector<std::string> parts;
  if (const core::JsonValue* message = error->find("message"); message != nullptr && message->is_text()) {
    std::string hints;
    for (const HintRule& rule : hint_rules()) {
      if (!RE2::PartialMatch(message->as_text(), *rule.pattern)) continue;
      if (!hints.empty()) hints += ", ";
      hints += rule.hint;
    }
    if (!hints.empty()) parts.push_back("message=" + hints);
  }
  for (std::string_view member : {"type", "code", "param"}) {
    auto text = field_text(error->find(member));
    if (!text) continue;
    // Redaction comes before the identifier check, so the text that is checked is the very text
    // that is shown.
    std::string redacted = filters.redact(*text);
    if (is_identifier_text(redacted)) parts.push_back(std::string(member) + "=" + redacted);
  }
  if (parts.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& p : parts) {
    if (!joined.empty()) joined += "; ";
    joined += p;
  }
  return filters.collapse_and_truncate(joined, 720);
}

}  // namespace zu::providers
