/*
 * Reads a clip's facts from its bytes, refusing those without usable timing, and turns accepted
 * facts into JSON.
 */
#include "providers/checks/video_checks.hpp"

#include <cmath>

#include "core/facts/facts.hpp"

namespace zu::providers {

std::expected<VideoFacts, std::string> check_video_output(std::string_view bytes) {
  // The result has two layers: an error means the reader failed, an empty value that it found no
  // video facts.
  auto read = core::video_bytes_facts(bytes, "video/mp4");
  if (!read) return std::unexpected("the clip cannot be read: " + read.error());
  const std::string kNoStream = "the file carries no video stream";
  if (!*read) return std::unexpected(kNoStream);
  const core::VideoFacts& v = **read;
  // Presence is tested before the values are read. A duration of zero passes, while a rate of zero
  // is refused.
  if (!v.duration || !v.fps || !std::isfinite(*v.duration) || !std::isfinite(*v.fps) || !(*v.fps > 0))
    return std::unexpected(kNoStream);
  return VideoFacts{*v.duration, *v.fps, v.width, v.height};
}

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
