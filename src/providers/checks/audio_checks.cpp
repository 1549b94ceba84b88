/*
 * Accepts an audio output only if it is present and not empty, is declared as exactly audio/mpeg
 * and has bytes that match that type, tested in this order.
 */
#include "providers/checks/audio_checks.hpp"

#include "providers/wire/media_sniff.hpp"
#include "providers/wire/shown_text.hpp"

namespace zu::providers {

std::expected<void, std::string> check_mp3_answer(const runtime::ProviderOutput* audio, std::string_view label,
                                                  const core::Redactor& redactor) {
  if (audio == nullptr || audio->empty()) return std::unexpected(std::string(label) + " returned no audio data");
  if (audio->media_type != "audio/mpeg")
    return std::unexpected("requested mp3 but received " + shown_text(core::redact_text(redactor, audio->media_type)));
  // The bytes are viewed only after the declared type has passed, and an error from the view is
  // returned unchanged.
  auto bytes = audio->view();
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (!media_type_matches_bytes("audio/mpeg", bytes->bytes()))
    return std::unexpected("audio bytes do not match declared media type audio/mpeg");
  return {};
}

}  // namespace zu::providers
