// The reader of a fal video job handle, as an edited job record hands it over: any JSON gives a
// handle only when it is one the adapter could have written, and a handle read is written back to the
// same value.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/fal/fal_queue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zu::core::parse_json(text);
  if (!parsed) return 0;
  auto handle = zu::providers::read_fal_video_handle(*parsed);
  if (!handle) return 0;
  if (!zu::providers::check_fal_queue_path(handle->status_path) ||
      !zu::providers::check_fal_queue_path(handle->response_path))
    std::abort();
  if (!(zu::providers::fal_video_handle_value(*handle) == *parsed)) std::abort();
  return 0;
}
