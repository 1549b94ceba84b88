// The search of a finished Tripo task's output for model addresses, on any JSON: one to eight
// addresses of at most 20,480 characters, or one of its two fixed texts.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/tripo/tripo_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zu::core::parse_json(text);
  if (!parsed) return 0;
  auto models = zu::providers::tripo_task_model(*parsed);
  if (!models) {
    if (models.error() != "a Tripo model address is malformed; details withheld" &&
        models.error() != "a finished Tripo task has no model to download")
      std::abort();
    return 0;
  }
  if (models->empty() || models->size() > 8) std::abort();
  for (const auto& address : *models)
    if (address.empty() || address.size() > 20480) std::abort();
  return 0;
}
