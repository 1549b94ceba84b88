#pragma once
// The refusals of the strict record readers, in one grammar for every record the program reads:
// "invalid type: F, expected E", "invalid value: F, expected E", "missing field `x`", "unknown field
// `x`, expected ...", "unknown variant `x`, expected ...", "invalid length N, expected ..." and "data
// did not match any variant of untagged enum U". What was found (F) is "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string " and the escaped-quoted text, "sequence" or "map".

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::core {

struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// Where a member stands, for the refusals of a labelled record: "the <member> of <record> ...".
struct MemberPlace {
  std::string_view member;
  std::string_view record;
};

// F: how a refusal names the value it found.
std::string found_text(const JsonValue& value);

ReadError invalid_type(const JsonValue& found, std::string_view expected);
ReadError invalid_value(std::string_view found, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError unknown_field(std::string_view name, std::span<const std::string_view> fields);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> variants);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError no_variant_matched(std::string_view union_name);

// "<record> with K elements" ("1 element").
std::string with_elements(std::string_view record, std::size_t count);

// The labelled words, in which a refusal names the record and its member in prose: "the job record
// has no key", "the job record has an unknown member \"x\"", "the take of the call record is an
// object, not a list", "the kind of the call record is \"x\", not zu-call-record-v1". A value is named
// by its JSON type ("null", "a boolean", "a number", "text", "a list", "an object") or shown short.

std::string_view json_type_name(const JsonValue& value);
// The canonical text, cut to 57 characters and "..." when it is longer than 60.
std::string short_json(const JsonValue& value);

// "<what> is <its JSON type>, not <expected>".
ReadError not_an(std::string_view what, const JsonValue& found, std::string_view expected);
ReadError has_no(std::string_view record, std::string_view member);
ReadError unknown_member(std::string_view record, std::string_view member);
// "the <member> of <record> is <short found>, not <expected>".
ReadError wrong_tag(const MemberPlace& place, const JsonValue& found, std::string_view expected);

}  // namespace zu::core
