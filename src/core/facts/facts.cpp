/*
 * Builds the JSON facts of a file by picking a reader from its media type. file_facts measures the
 * file, hands it to a FactsSource, records size and kind, and lets the picture, video or WAV
 * reader add its members; output_facts wraps it and softens format failures into a message. The
 * in-memory entry points use the same kind lookup, except the PNG decoding one, and return plain
 * structs instead of JSON. I/O errors and format errors stay apart in the file paths but become
 * plain text in the in-memory ones.
 */
#include "core/facts/facts.hpp"

#include <charconv>
#include <cmath>

#include "core/error/error_record.hpp"
#include "core/facts/image.hpp"
#include "core/facts/matroska.hpp"
#include "core/facts/mp4.hpp"
#include "core/facts/wav.hpp"

namespace zu::core {

namespace {

// 2^53: up to this magnitude a double holds each whole number exactly.
constexpr double kTwo53 = 9007199254740992.0;

enum class Reader : std::uint8_t { None, Png, Jpeg, Gif, Webp, Mp4, Matroska, Wav };

// The match is exact and case-sensitive, so a media type with parameters appended finds no reader.
Reader reader_of(std::string_view kind) {
  if (kind == "image/png") return Reader::Png;
  if (kind == "image/jpeg") return Reader::Jpeg;
  if (kind == "image/gif") return Reader::Gif;
  if (kind == "image/webp") return Reader::Webp;
  if (kind == "video/mp4") return Reader::Mp4;
  if (kind == "video/webm" || kind == "video/x-matroska") return Reader::Matroska;
  if (kind == "audio/wav") return Reader::Wav;
  return Reader::None;
}

// Runs a picture reader; for the decoders an I/O error stored in the source wins over their outcome.
FactsResult<ImageFacts> picture_facts(Reader reader, FactsSource& source) {
  if (reader == Reader::Jpeg) return jpeg_facts(source);
  // Anything that is not PNG or GIF falls through to WebP here, so callers must pass only the four
  // picture readers.
  FactsResult<ImageFacts> r = reader == Reader::Png   ? png_facts(source)
                              : reader == Reader::Gif ? gif_facts(source)
                                                      : webp_facts(source);
  // Checked before the outcome is used, because a failed read can otherwise look like a malformed
  // picture, or even a result.
  if (auto stored = source.take_error()) return std::unexpected(FactsError::io(std::move(*stored)));
  return r;
}

// The float-to-number rule of facts: whole values within 2^53 become integers; none for NaN and
// infinities.
std::optional<JsonValue> facts_number(double x) {
  // Must come first: converting NaN or an infinity to an integer below would be undefined.
  if (!std::isfinite(x)) return std::nullopt;
  // 25.0 becomes the integer 25, while 23.976 stays a float. Negative zero is not below 0, so it
  // becomes plain 0.
  if (x == std::trunc(x) && std::fabs(x) <= kTwo53) {
    if (x < 0) return JsonValue(static_cast<std::int64_t>(x));
    return JsonValue(static_cast<std::uint64_t>(x));
  }
  return JsonValue::float_unchecked(x);
}

// Adds a WAV file's `duration` (left out when not finite).
void insert_audio_facts(double duration, Facts& facts) { put_duration_fact(duration, facts); }

}  // namespace

// Going through text gives the double nearest to the six-digit decimal: 29.97002997 is written as
// "29.970030" and read back as 29.97003.
double round_six_decimals(double value) {
  // The largest double has 309 digits before the point; with a sign, the point and six decimals
  // that is 317 characters, so the buffer suffices.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  if (ec != std::errc()) return value;
  double back = 0;
  auto [p, ec2] = std::from_chars(buf, end, back);
  if (ec2 != std::errc() || p != end) return value;
  return back;
}

void put_duration_fact(double seconds, Facts& facts) {
  auto n = facts_number(seconds);
  if (!n) return;
  facts.insert_or_assign("duration", std::move(*n));
}

// Width and height are set unconditionally; the optional members are skipped when unknown, so a
// member already in `facts` keeps its old value then.
void insert_video_facts(const VideoFacts& v, Facts& facts) {
  facts.insert_or_assign("width", JsonValue(v.width));
  facts.insert_or_assign("height", JsonValue(v.height));
  if (v.fps)
    if (auto n = facts_number(*v.fps)) facts.insert_or_assign("fps", std::move(*n));
  if (v.duration)
    if (auto n = facts_number(*v.duration)) facts.insert_or_assign("duration", std::move(*n));
  if (v.frames) {
    double f = static_cast<double>(*v.frames);
    // The count is compared as a double: up to 2^53 it is stored as an integer, above that as a
    // float.
    facts.insert_or_assign(
        "frames", f <= kTwo53 ? JsonValue(static_cast<std::uint64_t>(f)) : JsonValue::float_unchecked(f));
  }
  if (v.has_alpha) facts.insert_or_assign("has_alpha", JsonValue(*v.has_alpha));
}

FactsResult<Facts> file_facts(OpenFile file, std::string_view kind) {
  // The length has to be taken before the file is moved into the source, which needs it as well.
  auto length = file.seek_end();
  if (!length) {
    std::error_code code = length.error();
    return std::unexpected(FactsError::io({code, io_error_text(code)}));
  }
  FactsSource source = FactsSource::over_file(std::move(file), *length);
  Facts facts;
  // Inserted before any reader runs, so these two lead the object, which keeps insertion order.
  facts.insert_or_assign("bytes", JsonValue(*length));
  facts.insert_or_assign("kind", JsonValue(kind));
  switch (Reader reader = reader_of(kind)) {
    case Reader::None: break;
    case Reader::Png:
    case Reader::Jpeg:
    case Reader::Gif:
    case Reader::Webp: {
      auto picture = picture_facts(reader, source);
      if (!picture) return std::unexpected(std::move(picture).error());
      facts.insert_or_assign("width", JsonValue(picture->width));
      facts.insert_or_assign("height", JsonValue(picture->height));
      facts.insert_or_assign("has_alpha", JsonValue(picture->has_alpha));
      facts.insert_or_assign("opaque", JsonValue(picture->opaque));
      break;
    }
    case Reader::Mp4:
    case Reader::Matroska: {
      auto video = reader == Reader::Mp4 ? mp4_facts(source) : matroska_facts(source);
      if (!video) return std::unexpected(std::move(video).error());
      // An empty result means there is no video track; that is not an error, and the facts stay at
      // size and kind.
      if (*video) insert_video_facts(**video, facts);
      break;
    }
    case Reader::Wav: {
      // The reader's error type is I/O only, so a WAV file without a usable duration just lacks
      // that member.
      auto duration = wav_duration(source);
      if (!duration) return std::unexpected(FactsError::io(std::move(duration).error()));
      if (*duration) insert_audio_facts(**duration, facts);
      break;
    }
  }
  return facts;
}

std::expected<OutputFacts, FactsIoError> output_facts(const std::filesystem::path& path,
                                                      std::string_view kind) {
  auto file = OpenFile::open_read(path);
  if (!file) return std::unexpected(FactsIoError{file.error(), io_error_text(file.error())});
  // Kept here because file_facts takes the file over, and the fallback facts below still need the
  // size.
  auto length = file->seek_end();
  if (!length) return std::unexpected(FactsIoError{length.error(), io_error_text(length.error())});
  auto facts = file_facts(std::move(*file), kind);
  if (facts) return OutputFacts{std::move(*facts), std::nullopt};
  // Only an I/O error fails the call. A format error still yields size and kind, with the reason
  // beside them.
  if (facts.error().is_io()) return std::unexpected(facts.error().io_error());
  Facts plain;
  plain.insert_or_assign("bytes", JsonValue(*length));
  plain.insert_or_assign("kind", JsonValue(kind));
  return OutputFacts{std::move(plain), std::move(facts.error().message)};
}

std::expected<std::optional<ImageFacts>, std::string> image_bytes_facts(std::span<const std::uint8_t> bytes,
                                                                        std::string_view kind) {
  Reader reader = reader_of(kind);
  // Kinds without a picture reader give none, not an error, and the bytes are not looked at.
  if (reader != Reader::Png && reader != Reader::Jpeg && reader != Reader::Gif && reader != Reader::Webp)
    return std::nullopt;
  FactsSource source = FactsSource::over_bytes(bytes);
  auto picture = picture_facts(reader, source);
  if (!picture) return std::unexpected(std::move(picture.error().message));
  return *picture;
}

std::expected<ImageFacts, std::string> png_bytes_decoded_facts(std::span<const std::uint8_t> bytes) {
  FactsSource source = FactsSource::over_bytes(bytes);
  auto picture = png_decoded_facts(source);
  // As in picture_facts, an error stored in the source takes precedence over what the decoder
  // reports.
  if (auto stored = source.take_error()) return std::unexpected(std::move(stored->text));
  if (!picture) return std::unexpected(std::move(picture.error().message));
  return *picture;
}

std::expected<std::optional<VideoFacts>, std::string> video_bytes_facts(std::span<const std::uint8_t> bytes,
                                                                        std::string_view kind) {
  // An unsupported kind and a file without a video track both give none, so a caller cannot tell
  // them apart by the result.
  switch (reader_of(kind)) {
    case Reader::Mp4: return mp4_bytes_facts(bytes);
    case Reader::Matroska: return matroska_bytes_facts(bytes);
    default: return std::nullopt;
  }
}

}  // namespace zu::core
