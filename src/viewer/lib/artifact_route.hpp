#pragma once
// The bytes of one recorded artifact by digest: checked against its record on every request, with the
// entity tag, single byte ranges, a media type chosen from a short list, and a sandboxing policy.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "viewer/http/answer.hpp"
#include "viewer/http/request.hpp"
#include "viewer/lib/viewer_state.hpp"

namespace zu::viewer {

inline constexpr std::string_view kPlanServesNoArtifacts = "A static plan does not serve artifact bytes.";
inline constexpr std::string_view kArtifactNotRecorded = "Artifact is not recorded in this run.";
inline constexpr std::string_view kArtifactUnavailable = "Recorded artifact bytes are unavailable.";
inline constexpr std::string_view kArtifactPolicy = "sandbox; default-src 'none'";

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
// One range of a "bytes=" value, or none when it is malformed, a list, or not satisfiable.
std::optional<ByteRange> parse_byte_range(std::string_view text, std::uint64_t size);

struct MediaType {
  std::string_view type;
  bool inline_disposition;
};
MediaType artifact_media_type(std::string_view kind);

boost::asio::awaitable<Answer> get_artifact(const ViewerState& state, const ViewerServices& services,
                                            std::string_view digest, const Request& request);

}  // namespace zu::viewer
