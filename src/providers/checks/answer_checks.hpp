#pragma once
// The generic check of an answer's outputs by capability: pictures, background removal, music,
// speech and sound effects, and structured output; other capabilities pass. And the checks of audio
// and clips that adapters run themselves.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/redact/redactor.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_answer.hpp"

namespace zu::providers {

std::expected<void, std::string> check_answer_outputs(const runtime::CallInput& call, const runtime::ProviderAnswer& answer,
                                                      const core::Redactor& redactor);

// The check of speech and sound effects, which must come back as MP3.
// "<label> returned no audio data" for a missing or empty output (the label is the adapter's, or the
// capability name where no adapter answers); "requested mp3 but received
// <type>" for another declared type (redacted, and shown as shown_text shows it); "audio bytes do not
// match declared media type audio/mpeg" for bytes without an MP3 start.
std::expected<void, std::string> check_mp3_answer(const runtime::ProviderOutput* audio, std::string_view label,
                                                  const core::Redactor& redactor);

// The check of a generated clip: an MP4 file with a real video stream, and its facts as JSON.
struct VideoFacts {
  double duration_seconds = 0;  // finite
  double fps = 0;               // finite, above zero
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// "the clip cannot be read: <reason>" when the MP4 reader fails; "the file carries no video stream"
// without a video track, or with a duration or frame rate missing, not finite, or a rate not above 0.
std::expected<VideoFacts, std::string> check_video_output(std::string_view bytes);

// {"width", "height", "duration_seconds", "fps"} in that order.
core::JsonValue video_facts_object(const VideoFacts& facts);

}  // namespace zu::providers
