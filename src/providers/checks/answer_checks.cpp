/*
 * Checks that a provider's answer holds what its capability promises, returning the first problem
 * as text. check_answer_outputs picks the check by capability name: pictures and structured output
 * go to helpers declared elsewhere, speech and sound effects to check_mp3_answer, and music is
 * checked in place. check_video_output stands apart from that choice; it takes the raw bytes of a
 * clip and yields the facts that video_facts_object turns into JSON.
 */
#include "providers/checks/answer_checks.hpp"

#include <cmath>

#include "core/facts/facts.hpp"
#include "providers/checks/picture_checks.hpp"
#include "providers/checks/structured_output.hpp"
#include "providers/wire/media_type.hpp"

namespace zu::providers {

std::expected<void, std::string> check_answer_outputs(const runtime::CallInput& call, const runtime::ProviderAnswer& answer,
                                                      const core::Redactor& redactor) {
  const std::string_view capability = call.capability;
  // With size_first set, the requested size is read before the image is looked up, so an error
  // about the size comes ahead of the missing image.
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
    // Music may come in another format than MP3, as long as the bytes agree with the type it
    // declares; speech and sound effects below have no such choice.
    if (!media_type_matches_bytes(audio->media_type, bytes->bytes()))
      return std::unexpected("audio bytes do not match declared media type " + shown_text(audio->media_type));
    return {};
  }
  if (capability == "speech.generate" || capability == "sound.generate")
    return check_mp3_answer(answer.output("audio"), capability, redactor);
  if (capability == "structured.generate") return read_structured_json(call, answer, redactor);
  return {};
}

std::expected<void, std::string> check_mp3_answer(const runtime::ProviderOutput* audio, std::string_view label,
                                                  const core::Redactor& redactor) {
  // The tests run from presence to declared type to content, and the bytes are viewed only once
  // the declared type is right.
  if (audio == nullptr || audio->empty()) return std::unexpected(std::string(label) + " returned no audio data");
  if (audio->media_type != "audio/mpeg")
    return std::unexpected("requested mp3 but received " + shown_text(core::redact_text(redactor, audio->media_type)));
  auto bytes = audio->view();
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (!media_type_matches_bytes("audio/mpeg", bytes->bytes()))
    return std::unexpected("audio bytes do not match declared media type audio/mpeg");
  return {};
}

std::expected<VideoFacts, std::string> check_video_output(std::string_view bytes) {
  auto read = core::video_bytes_facts(bytes, "video/mp4");
  if (!read) return std::unexpected("the clip cannot be read: " + read.error());
  const std::string kNoStream = "the file carries no video stream";
  // The reader has two layers of result: an error means the file could not be read, while an empty
  // value means it was read but gave no video facts.
  if (!*read) return std::unexpected(kNoStream);
  const core::VideoFacts& v = **read;
  // Both values must be present before they are dereferenced. A rate of 0 is refused, but a
  // duration of 0 passes, since it only has to be finite.
  if (!v.duration || !v.fps || !std::isfinite(*v.duration) || !std::isfinite(*v.fps) || !(*v.fps > 0))
    return std::unexpected(kNoStream);
  return VideoFacts{*v.duration, *v.fps, v.width, v.height};
}

// A number that number_from_f64 cannot represent becomes null, so facts filled in by hand still
// give a complete object.
core::JsonValue video_facts_object(const VideoFacts& facts) {
  core::JsonObject out;
  out.insert_or_assign("width", core::JsonValue(facts.width));
  out.insert_or_assign("height", core::JsonValue(facts.height));
  // Both floats are finite when the facts come from check_video_output.
  auto number = [](double x) { return core::number_from_f64(x).value_or(core::JsonValue(nullptr)); };
  out.insert_or_assign("duration_seconds", number(facts.duration_seconds));
  out.insert_or_assign("fps", number(facts.fps));
  return out;
}

}  // namespace zu::providers
