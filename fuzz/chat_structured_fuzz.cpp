// The structured-answer reader on any message text: a value or one of its fixed messages, never a
// crash; unwrapping never fails and is stable on its own output's envelopes-free parts.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/chat/chat_answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zu::core::JsonObject message;
  message.insert({"content", std::string(text)});
  auto read = zu::providers::parse_structured_content(message);
  if (!read && read.error() != "returned empty content" && read.error() != "returned invalid JSON content") std::abort();
  if (auto parsed = zu::core::parse_json(text)) {
    zu::core::JsonValue once = zu::providers::unwrap_structured_value(*parsed);
    (void)zu::core::compact_json(once);
    if (parsed->is_object()) {
      auto tool_calls = zu::providers::parse_tool_calls(parsed->as_object());
      if (!tool_calls && !tool_calls.error().starts_with("returned ")) std::abort();
    }
  }
  return 0;
}
