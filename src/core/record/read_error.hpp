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

}  // namespace zu::core
