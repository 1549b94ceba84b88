#pragma once
// Workflow inputs given on the command line as flags named after them (--max-size 3, --max-size=3),
// read against the input schema into JSON values. Only scalars and lists of files can be flags; lists
// and maps come from inputs files.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"

namespace zu::core {

// The flag words of one command line, each exactly as typed, in command-line order.
using InputFlags = std::vector<std::string>;

enum class InputFlagKind : std::uint8_t { Integer, Number, Boolean, String, Files };

struct InputFlagSpec {
  std::string input;  // max_size
  std::string flag;   // --max-size
  InputFlagKind kind = InputFlagKind::String;
};

// Input name to value, in the order of the schema's `properties`.
using FlagValues = tsl::ordered_map<std::string, JsonValue>;

// One spec per property that can be given as a flag, in the order of `properties`.
std::vector<InputFlagSpec> input_flag_specs(const JsonValue& schema);
// The words read against the schema; `target` is the workflow target as written (named in the
// unknown-flag message). Errors are class Command: a bad value "bad input flag in <words>: <why>",
// a word that names no flag "unknown input flag <word>; lists and maps of <target> come from --inputs".
Result<FlagValues> parse_argument_flags(const JsonValue& schema, const InputFlags& words, std::string_view target);
// A number as an integer or number input takes it; the failure is a finished message.
std::expected<JsonValue, std::string> parse_flag_value(std::string_view text, bool integer);
// "invalid int value: '<text>'" or "invalid float value: ...".
std::string invalid_number_text(std::string_view text, bool integer);

}  // namespace zu::core
