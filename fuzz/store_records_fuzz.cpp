// Arbitrary bytes as JSON through every record and output reader of the store. What a reader
// accepts must write back to a value that reads again to the same thing; what it refuses must say
// why. Run with -dict=fuzz/store_records_fuzz.dict to reach the members quickly.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <algorithm>

#include "core/json/json.hpp"
#include "core/text/text.hpp"
#include "runtime/store/records/call_record.hpp"
#include "runtime/store/records/job_record.hpp"
#include "runtime/store/records/record_frame.hpp"
#include "runtime/store/records/result_record.hpp"
#include "runtime/store/step_output.hpp"

namespace {

using zu::core::JsonValue;
using namespace zu::runtime;

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// read, write, read again: the second reading must give the first one's written text.
template <typename Read, typename Write>
void round_trip(const char* what, const JsonValue& value, Read read, Write write) {
  auto first = read(value);
  if (!first) {
    if (first.error().empty()) broken(what, "a refusal without a message");
    return;
  }
  JsonValue written = write(*first);
  auto second = read(written);
  if (!second) broken(what, second.error());
  std::string a = zu::core::canonical_json(written), b = zu::core::canonical_json(write(*second));
  if (a != b) broken(what, a + " became " + b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = zu::core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const JsonValue& value = *parsed;
  round_trip("result record", value, read_result_record, write_result_record);
  round_trip("call record", value, read_call_record, write_call_record);
  round_trip("job record", value, read_job_record, write_job_record);
  round_trip("step output", value, step_output_from_json, step_output_to_json);
  round_trip("route", value, read_call_route, write_call_route);
  round_trip("file entry with key", value, [](const JsonValue& v) { return read_file_entry(v, true); }, write_file_entry);
  round_trip("file entry", value, [](const JsonValue& v) { return read_file_entry(v, false); }, write_file_entry);
  // Records nest their outputs and entries; reading the members on their own reaches deeper faults.
  if (value.is_object())
    for (const auto& [_, member] : value.as_object()) {
      round_trip("nested output", member, step_output_from_json, step_output_to_json);
      round_trip("nested entry", member, [](const JsonValue& v) { return read_file_entry(v, true); }, write_file_entry);
    }
  // Quoted values stay short: 60 characters at most, cut ones ending in "...".
  std::string shown = short_json(value);
  std::size_t full = zu::core::character_count(zu::core::canonical_json(value));
  if (zu::core::character_count(shown) != std::min<std::size_t>(full, 60) || (full > 60 && !shown.ends_with("...")))
    broken("short json", shown);
  return 0;
}
