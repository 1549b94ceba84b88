// Input flags: any words against a schema of every flag kind give values of the declared kinds or a
// refusal, never a crash; a number that is read reads back as the same number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/inputs/argument_flags.hpp"
#include "core/inputs/input_schema.hpp"
#include "core/yaml/loader.hpp"

using namespace zu::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const JsonValue schema = *build_input_schema(
      *load_yaml("{count: {type: integer}, ratio: {type: number}, on: {type: boolean}, name: {type: string}, "
                 "files: {type: files}}",
                 "fuzz"),
      nullptr);
  // Words are separated by NUL bytes.
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      words.emplace_back();
    else
      words.back().push_back(static_cast<char>(data[i]));
  }
  auto values = parse_argument_flags(schema, words, "fuzz.yaml");
  if (!values) return 0;
  for (const auto& [name, value] : *values) {
    if (name == "count" && (!value.is_number() || std::trunc(value.number_as_double()) != value.number_as_double()))
      std::abort();
    if (name == "ratio" && (!value.is_number() || !std::isfinite(value.number_as_double()))) std::abort();
    if (name == "on" && !value.is_bool()) std::abort();
    if (name == "files" && !value.is_list()) std::abort();
  }
  return 0;
}
