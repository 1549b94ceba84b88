#pragma once
// MP4 movies for the clip checks and the video adapters, built box by box.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../core/facts/test_bytes.hpp"

namespace zu::providers::test {

// A one-track movie: the handler, the pixel size, the media timescale and duration, and the sample
// table's runs of (count, duration).
inline std::string movie(std::string_view handler, std::uint16_t width, std::uint16_t height,
                         std::uint32_t timescale, std::uint32_t duration,
                         std::vector<std::pair<std::uint32_t, std::uint32_t>> runs) {
  using namespace core::test;
  Bytes entry = box(handler == "vide" ? "avc1" : "mp4a", [&] {
    Bytes body = cat({zeros(24), u16(width), u16(height)});
    body.resize(78, 0);
    return body;
  }());
  Bytes stts_body = u32(runs.size());
  std::uint32_t samples = 0;
  for (auto [n, d] : runs) {
    stts_body = cat({stts_body, u32(n), u32(d)});
    samples += n;
  }
  Bytes stbl =
      box("stbl", cat({full_box("stsd", 0, 0, cat({u32(1), entry})), full_box("stts", 0, 0, stts_body),
                       full_box("stsz", 0, 0, cat({u32(0), u32(samples)}))}));
  Bytes mdia = box(
      "mdia",
      cat({full_box("mdhd", 0, 0, cat({u32(0), u32(0), u32(timescale), u32(duration), u32(0)})),
           full_box("hdlr", 0, 0, cat({u32(0), text(handler), zeros(12), Bytes{0}})), box("minf", stbl)}));
  Bytes trak = box("trak", cat({full_box("tkhd", 0, 3, cat({u32(0), u32(0), u32(1), zeros(68)})), mdia}));
  Bytes moov =
      box("moov", cat({full_box("mvhd", 0, 0, cat({u32(0), u32(0), u32(600), u32(0), zeros(80)})), trak}));
  Bytes file = cat({box("ftyp", text(std::string_view("isom\0\0\0\0isom", 12))), moov});
  return std::string(file.begin(), file.end());
}

// A video clip of whole seconds at 24 frames a second.
inline std::string clip(std::uint16_t width, std::uint16_t height, double seconds) {
  const auto frames = static_cast<std::uint32_t>(seconds * 24 + 0.5);
  return movie("vide", width, height, 24000, frames * 1000, {{frames, 1000}});
}

// The header of an `mdat` box holding `payload` bytes, which follow it unwritten (a fake streams them).
inline std::string mdat_header(std::uint32_t payload) {
  core::test::Bytes header = core::test::cat({core::test::u32(payload + 8ULL), core::test::text("mdat")});
  return std::string(header.begin(), header.end());
}

}  // namespace zu::providers::test
