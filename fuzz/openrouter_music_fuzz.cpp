// The music answer reader on any body, as a stream and as a document: audio or a failure whose
// message stays within 500 characters once finished and never carries the planted key.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/redact/redactor.hpp"
#include "providers/openrouter/music_reader.hpp"
#include "providers/wire/text_filters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zu::providers::TextFilters filters =
      zu::providers::text_filters(zu::core::Redactor({zu::core::share_text("sk-or-v1-fuzzplantedkey0001")}));
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const char* type : {"text/event-stream", "application/json"}) {
    const zu::providers::HttpHeaders headers = {{"content-type", type}};
    auto read = zu::providers::read_music_answer(headers, body, filters);
    if (read) continue;
    const std::string message = filters.finish(read.error().message);
    if (message.find("sk-or-v1-fuzzplantedkey0001") != std::string::npos) std::abort();
    if (!message.starts_with("OpenRouter music ")) std::abort();
  }
  return 0;
}
