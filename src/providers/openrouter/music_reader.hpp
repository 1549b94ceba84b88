#pragma once
// The reading of an OpenRouter music answer, a server-sent-event stream or one JSON document: the
// base64 audio pieces and declared media types gathered from every place OpenRouter puts them, checked
// to be one MP3, joined and decoded once, with the cost of the last usage seen.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/money/money.hpp"
#include "providers/transport/http_request.hpp"
#include "providers/wire/text_filters.hpp"

namespace zu::providers {

struct MusicAudio {
  std::string bytes;  // audio/mpeg
  std::optional<core::Usd> cost;
};

// The message (without request id, redaction or cut) and the cost read so far.
struct MusicReadFailure {
  std::string message;
  std::optional<core::Usd> cost;
};

std::expected<MusicAudio, MusicReadFailure> read_music_answer(const HttpHeaders& headers, std::string_view body,
                                                             const TextFilters& filters);

}  // namespace zu::providers
