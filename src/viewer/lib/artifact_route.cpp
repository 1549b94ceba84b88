/*
 * Serves the bytes of one recorded artifact, whole or as a single range. The digest leads to an
 * open file and its record on the pool; the entity tag is settled before the range, so a matching
 * tag gives 304 whatever range was asked. The body is a slice that shares ownership of the open
 * file, not a copy of the bytes.
 */
#include "viewer/lib/artifact_route.hpp"

#include <array>
#include <memory>
#include <string>

#include "core/json/json.hpp"
#include "viewer/lib/api_routes.hpp"
#include "viewer/read/api_readers.hpp"

namespace zu::viewer {

namespace asio = boost::asio;

std::optional<ByteRange> parse_byte_range(std::string_view text, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (text.size() <= 5 || !text.starts_with(unit)) return std::nullopt;
  // An empty artifact has no byte to name, and size - 1 below would wrap.
  if (size == 0) return std::nullopt;
  std::string_view spec = text.substr(unit.size());
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view start = spec.substr(0, dash), end = spec.substr(dash + 1);
  if (end.find(',') != std::string_view::npos) return std::nullopt;
  if (!start.empty()) {
    auto first = parse_unsigned_text(start);
    if (!first) return std::nullopt;
    std::uint64_t last = size - 1;
    if (!end.empty()) {
      auto e = parse_unsigned_text(end);
      if (!e) return std::nullopt;
      // An end past the artifact is cut: with size 1000, "0-5000" gives 0 to 999, as "0-" does.
      last = std::min(*e, size - 1);
    }
    // Refuses a start past the last byte, such as "1000-" for size 1000, and a reversed pair such
    // as "5-2".
    if (*first >= size || last < *first) return std::nullopt;
    return ByteRange{*first, last};
  }
  if (end.empty()) return std::nullopt;
  auto n = parse_unsigned_text(end);
  if (!n || *n == 0) return std::nullopt;
  // Without a start the number counts from the end: for size 1000, "-200" gives 800 to 999, and
  // "-5000" gives the whole.
  return ByteRange{*n > size ? 0 : size - *n, size - 1};
}

// Kinds outside the lists become a download of plain bytes; YAML and TOML are shown as plain text.
MediaType artifact_media_type(std::string_view kind) {
  static constexpr std::array<std::string_view, 11> as_is = {
      "image/png", "image/jpeg", "image/webp", "image/gif", "image/avif", "audio/wav",
      "audio/mpeg", "audio/ogg", "audio/flac", "video/mp4", "video/webm"};
  if (kind == "json" || kind == "annotations" || kind == "application/json") return {"application/json", true};
  for (auto type : as_is)
    if (kind == type) return {type, true};
  if (kind == "text/plain" || kind == "text/yaml" || kind == "text/toml") return {"text/plain; charset=utf-8", true};
  return {"application/octet-stream", false};
}

asio::awaitable<Answer> get_artifact(const ViewerState& state, const ViewerServices& services,
                                     std::string_view digest, const Request& request) {
  const RunTarget* run = state.run();
  if (!run) co_return error_answer(404, kPlanServesNoArtifacts);
  // Checked before the pool, so text that is no digest costs no folder read.
  if (!core::is_digest(digest)) co_return error_answer(404, kArtifactNotRecorded);

  auto task = [folder = run->folder, wanted = std::string(digest)]() { return load_run_artifact(folder, wanted); };
  auto outcome = co_await services.pool->run(std::move(task));
  // The outer value is missing when the task failed, the inner when no artifact was loaded; both
  // give 404.
  if (!outcome || !*outcome) co_return error_answer(404, kArtifactUnavailable);
  ArtifactFile found = std::move(**outcome);

  std::string tag = "\"" + found.artifact.digest + "\"";
  if (auto match = visible_header(request.headers, "if-none-match"); match && *match == tag) {
    Answer a;
    a.status = 304;
    a.add_header("etag", tag);
    co_return a;
  }
  const std::uint64_t size = found.artifact.size;
  ByteRange range{0, size == 0 ? 0 : size - 1};
  unsigned status = 200;
  if (auto asked = visible_header(request.headers, "range")) {
    auto parsed = parse_byte_range(*asked, size);
    // Malformed ranges and lists get 416 too, not just those out of bounds.
    if (!parsed) {
      Answer a;
      a.status = 416;
      a.add_header("content-range", "bytes */" + std::to_string(size));
      co_return a;
    }
    range = *parsed;
    status = 206;
  }
  // An empty artifact keeps the range 0 to 0, which the formula would count as one byte.
  const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  MediaType media = artifact_media_type(found.artifact.kind);

  Answer a;
  a.status = status;
  a.add_header("content-type", std::string(media.type));
  a.add_header("content-length", std::to_string(length));
  a.add_header("accept-ranges", "bytes");
  a.add_header("etag", tag);
  // The bytes belong to their digest, so a cached copy cannot go stale.
  a.add_header("cache-control", "private, max-age=31536000, immutable");
  a.add_header("content-security-policy", std::string(kArtifactPolicy));
  a.add_header("content-disposition", media.inline_disposition ? "inline" : "attachment");
  if (status == 206)
    a.add_header("content-range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                      std::to_string(size));
  // The server reads the slice with pread, so there is no seek that could fail; a HEAD answer keeps the
  // slice only for its length.
  if (length > 0)
    a.body = FileSlice{std::make_shared<const core::UniqueFd>(std::move(found.file)), range.first, length};
  co_return a;
}

}  // namespace zu::viewer
