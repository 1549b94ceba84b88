#pragma once
// Picture facts of PNG, JPEG, GIF and WebP files: pixel size, transparency information, and whether
// every pixel is fully opaque (decided from the pixels whenever the picture can carry transparency).

#include <optional>

#include "core/facts/facts.hpp"
#include "core/facts/source.hpp"

namespace zu::core {

// Limits of the decoders: total memory of the PNG decoder, and the pixels of one GIF frame.
inline constexpr std::uint64_t kPngMemoryLimit = 64ull << 20;
inline constexpr std::uint64_t kGifFrameLimit = 50'000'000;

FactsResult<ImageFacts> png_facts(FactsSource& source);
// The largest edge a picture decoded whole may have.
inline constexpr std::uint32_t kPngDecodeEdgeLimit = 16384;
// The same facts from one pass that decodes the whole picture: every row of every pass whatever the
// colour type, then the chunks after the image data up to the end, under the same memory limit and
// with edges of at most kPngDecodeEdgeLimit. Any damage to the image data fails it.
FactsResult<ImageFacts> png_decoded_facts(FactsSource& source);
FactsResult<ImageFacts> jpeg_facts(FactsSource& source);
FactsResult<ImageFacts> gif_facts(FactsSource& source);
FactsResult<ImageFacts> webp_facts(FactsSource& source);

// Whether the PNG picture the reader holds carries transparency (from its header alone); unknown
// when the header cannot be read.
std::optional<bool> png_has_alpha(FactsReader& reader);

}  // namespace zu::core
