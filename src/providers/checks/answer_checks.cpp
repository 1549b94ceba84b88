#include "providers/checks/answer_checks.hpp"

#include "providers/checks/audio_checks.hpp"
#include "providers/checks/picture_checks.hpp"
#include "providers/checks/structured_output.hpp"
#include "providers/wire/media_sniff.hpp"
#include "providers/wire/shown_text.hpp"

namespace zu::providers {

std::expected<void, std::string> check_answer_outputs(const runtime::CallInput& call, const runtime::ProviderAnswer& answer,
                                                      const core::Redactor& redactor) {
  const std::string_view capability = call.capability;
  if (capability == "image.generate" || capability == "image.edit")
    return check_image_answer(call, answer, {.missing = "the answer holds no image", .size_first = true});
  if (capability == "background.remove") {
    const runtime::ProviderOutput* image = answer.output("image");
    if (image == nullptr) return std::unexpected("the answer holds no image");
    auto bytes = image->view();
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return check_png_answer(image->media_type, bytes->bytes());
  }
  if (capability == "music.generate") {
    const runtime::ProviderOutput* audio = answer.output("audio");
    if (audio == nullptr) return std::unexpected("the answer holds no audio");
    auto bytes = audio->view();
    if (!bytes) return std::unexpected(std::move(bytes).error());
    if (!media_type_matches_bytes(audio->media_type, bytes->bytes()))
      return std::unexpected("audio bytes do not match declared media type " + shown_text(audio->media_type));
    return {};
  }
  if (capability == "speech.generate" || capability == "sound.generate")
    return check_mp3_answer(answer.output("audio"), capability, redactor);
  if (capability == "structured.generate") return read_structured_json(call, answer, redactor);
  return {};
}

}  // namespace zu::providers
