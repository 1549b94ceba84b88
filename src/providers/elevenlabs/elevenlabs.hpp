#pragma once
// What the ElevenLabs speech and sound adapters share with the framework: the route check, the
// mapping of an exchange to the audio output or a ProviderError, and the check of that output.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/transport/http_request.hpp"
#include "providers/wire/text_filters.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_answer.hpp"
#include "runtime/calls/provider_error.hpp"

namespace zu::providers {

// "<model>@<provider> is not a <capability> route this adapter serves" unless the call's capability
// is the adapter's and the route's contract names this adapter (or none) and behaviour 1 (or none).
std::expected<void, std::string> check_elevenlabs_contract(const runtime::CallInput& call, std::string_view capability,
                                                           std::string_view adapter_id);

// Normalizes a declared media type as audio ("audio/mp3" to "audio/mpeg"), or refuses it.
using AudioTypeNormalizer = std::function<std::expected<std::string, std::string>(std::string_view)>;

// The one output of a good answer, for the port "audio".
std::expected<runtime::ProviderOutput, runtime::ProviderError> elevenlabs_answer(const TextFilters& filters, std::string_view display_name,
                                                                   SendOutcome outcome,
                                                                   const AudioTypeNormalizer& normalize_audio,
                                                                   std::chrono::system_clock::time_point now);

// The output check of both adapters: the MP3 check of the answer's "audio" under the adapter's display
// name, its refusal redacted and cut to 500 characters.
std::expected<void, std::string> elevenlabs_output_check(const runtime::ProviderAnswer& answer, std::string_view display_name,
                                                         const core::Redactor& redactor);

}  // namespace zu::providers
