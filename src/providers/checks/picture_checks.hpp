#pragma once
// The checks of a picture a provider returned: the size limits of an exact request, PNG by declared
// type and magic number, then one full decode, then size and background as asked.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/facts/facts.hpp"
#include "providers/wire/image_size.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

// The first limit an exact size breaks, worded with the adapter's label: edges multiples of 16, at
// most 3840, an aspect ratio of at most 3:1, and 655360 to 8294400 pixels.
std::expected<void, std::string> image_size_limits(std::uint32_t width, std::uint32_t height, std::string_view label);

// Success only for a declared "image/png" over PNG bytes; otherwise "the answer is <what>, not
// image/png", <what> being the declared type when it is another, else what the bytes are.
std::expected<void, std::string> check_png_answer(std::string_view media_type, std::string_view bytes);

// The picture's facts once it passes, in this order: PNG, decodable to its last row ("the image data is
// not decodable"), of the exact size asked, and with the background asked ("opaque", "transparent";
// any other asks nothing).
std::expected<core::ImageFacts, std::string> check_picture_output(std::string_view media_type, std::string_view bytes,
                                                                  const std::optional<ImageSize>& size,
                                                                  std::string_view background);

// How a picture call's answer is held to its call, where adapters word or read it differently.
struct ImageAnswerTerms {
  std::string_view missing = "the answer has no image";
  enum class Size : std::uint8_t {
    Unchecked,  // the adapter's pictures take no size
    Refused,    // a size that does not read is refused with `size_refusal` (the reader's text when empty)
    Lenient,    // a size that does not read is not checked
  };
  Size size = Size::Refused;
  std::string_view size_refusal = {};
  bool size_first = false;  // the size is read before the picture is looked for
};

// The answer's "image" through `check_picture_output` with the call's size and background.
runtime::AnswerCheck check_image_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer,
                                        const ImageAnswerTerms& terms = {});

}  // namespace zu::providers
