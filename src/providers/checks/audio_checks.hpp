#pragma once
// The check of speech and sound effects, which must come back as MP3.

#include <expected>
#include <string>
#include <string_view>

#include "core/redact/redactor.hpp"
#include "runtime/calls/provider_answer.hpp"

namespace zu::providers {

// "<label> returned no audio data" for a missing or empty output (the label is the adapter's, or the
// capability name where no adapter answers); "requested mp3 but received
// <type>" for another declared type (redacted, and shown as shown_text shows it); "audio bytes do not
// match declared media type audio/mpeg" for bytes without an MP3 start.
std::expected<void, std::string> check_mp3_answer(const runtime::ProviderOutput* audio, std::string_view label,
                                                  const core::Redactor& redactor);

}  // namespace zu::providers
