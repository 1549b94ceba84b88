// Reference expansion and the strict rewrite on any JSON text: a result is never deeper than the
// reader takes, so it writes and reads back; the rewrite is stable on its own output.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/chat/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto schema = zu::core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!schema) return 0;
  auto expanded = zu::providers::expand_local_refs(*schema);
  const zu::core::JsonValue& input = expanded ? *expanded : *schema;
  if (expanded) {
    std::string text = zu::core::compact_json(*expanded);
    if (text.size() < (64u << 20) && !zu::core::parse_json(text)) std::abort();
  }
  zu::core::JsonValue strict = zu::providers::strict_output_schema(input);
  if (!(zu::providers::strict_output_schema(strict) == strict)) std::abort();
  return 0;
}
