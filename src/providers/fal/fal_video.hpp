#pragma once
// The fal video job adapter: `video.generate` on routes whose contract names `fal-queue`. Submit
// posts the request to fal's queue and gives a handle of relative queue paths; collect polls the job
// every 5 seconds on the provider clock for at most 1500 seconds, reads the result and downloads the
// clip to a spooled file; the output check holds the clip to the frame size and length asked for.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/json/json.hpp"
#include "providers/fal/fal_client.hpp"
#include "providers/wire/text_filters.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

struct FalVideoInput {
  std::string prompt;
  core::JsonValue first_frame;                // the file marker
  std::optional<core::JsonValue> last_frame;  // the file marker, when given
  std::string resolution;                     // "360p", "720p", "1080p" or "4k"
  std::string aspect_ratio;                   // "9:16" or "16:9"
  std::uint64_t seconds = 0;                  // 3 to 10
};

// The checked input, or the first failure's text.
std::expected<FalVideoInput, std::string> build_fal_video_input(const core::JsonValue& request);

// The frame size (width, height) of a resolution at an aspect ratio; none for another pair.
std::optional<std::pair<std::uint32_t, std::uint32_t>> fal_video_frame_size(std::string_view resolution,
                                                                            std::string_view aspect_ratio);

class FalVideoAdapter final : public runtime::JobAdapter {
 public:
  explicit FalVideoAdapter(FalClients clients) : clients_(std::move(clients)) {}
  boost::asio::awaitable<runtime::SubmitResult> submit(const runtime::CallInput& call) override;
  // A job that ended is Failed and not retryable, with what fal charged when it said; a job that
  // is not over (or could not be read now) is NotSent, and is collected again later.
  boost::asio::awaitable<runtime::CollectResult> collect(const runtime::CallInput& call,
                                                         const core::JsonValue& handle) override;
  runtime::AnswerCheck check_answer(const runtime::CallInput& call,
                                    const runtime::ProviderAnswer& answer) const override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;

 private:
  FalClients clients_;
};

}  // namespace zu::providers
