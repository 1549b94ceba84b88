/*
 * Checks the size asked of an image provider and the picture that comes back. check_image_answer
 * is the entry for a whole answer: it reads size and background from the call, finds the image
 * output and passes its bytes to check_picture_output. That one first has check_png_answer confirm
 * the type, then decodes the picture and compares the facts with the request. image_size_limits is
 * separate and looks only at numbers, so it needs no picture.
 */
#include "providers/checks/picture_checks.hpp"

#include <algorithm>

#include "providers/wire/media_type.hpp"

namespace zu::providers {

std::expected<void, std::string> image_size_limits(std::uint32_t width, std::uint32_t height, std::string_view label) {
  const std::string who(label);
  if (width % 16 != 0 || height % 16 != 0) return std::unexpected(who + " image size edges must be multiples of 16");
  const std::uint64_t longer = std::max(width, height);
  const std::uint64_t shorter = std::min(width, height);
  if (longer > 3840) return std::unexpected(who + " image size edges must not exceed 3840 pixels");
  // At 3840x1280 the product 3 * 1280 = 3840 just passes, while 3840x1264 gives 3792 and is
  // refused.
  if (3 * shorter < longer) return std::unexpected(who + " image size aspect ratio must not exceed 3:1");
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // Both ends are allowed: 1024x640 is exactly 655360 pixels and 3840x2160 exactly 8294400. A size
  // of 0x0 passes the tests above and is refused here.
  if (pixels < 655360 || pixels > 8294400)
    return std::unexpected(who + " image size must contain between 655360 and 8294400 pixels");
  return {};
}

std::expected<void, std::string> check_png_answer(std::string_view media_type, std::string_view bytes) {
  if (media_type == "image/png" && media_type_matches_bytes("image/png", bytes)) return {};
  std::string what;
  // The message names whichever part was wrong: the declared type if that is not PNG, otherwise
  // what the bytes look like, or "not an image" if they are not recognised.
  if (media_type != "image/png")
    what = shown_text(media_type);
  else
    what = std::string(sniff_picture_type(bytes).value_or("not an image"));
  return std::unexpected("the answer is " + what + ", not image/png");
}

std::expected<core::ImageFacts, std::string> check_picture_output(std::string_view media_type, std::string_view bytes,
                                                                  const std::optional<ImageSize>& size,
                                                                  std::string_view background) {
  // Runs before the decoder so that another format is reported by its type and not as undecodable
  // data.
  if (auto png = check_png_answer(media_type, bytes); !png) return std::unexpected(std::move(png).error());
  // Facts and the full decode in one pass of the decoder.
  auto facts = core::png_bytes_decoded_facts(bytes);
  if (!facts) return std::unexpected("the image data is not decodable");
  // The dimensions are compared only when a size is given and marked exact; otherwise the picture
  // may have other dimensions.
  if (size && size->exact && (facts->width != size->width || facts->height != size->height))
    return std::unexpected("the image is " + std::to_string(facts->width) + "x" + std::to_string(facts->height) +
                           ", not " + std::to_string(size->width) + "x" + std::to_string(size->height));
  if (background == "opaque" && !facts->opaque)
    return std::unexpected("the picture asked for as opaque has transparent pixels");
  // An alpha channel alone is not enough: a picture whose pixels are all opaque fails as well. A
  // background other than "opaque" or "transparent", such as "auto", puts no condition on the
  // picture.
  if (background == "transparent") {
    if (!facts->has_alpha) return std::unexpected("the picture asked for as transparent has no alpha channel");
    if (facts->opaque) return std::unexpected("the picture asked for as transparent has no transparent pixels");
  }
  return *facts;
}

runtime::AnswerCheck check_image_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer,
                                        const ImageAnswerTerms& terms) {
  using Size = ImageAnswerTerms::Size;
  // Stays empty when the size is unchecked or could not be parsed without that being an error;
  // check_picture_output then skips the comparison.
  std::optional<ImageSize> size;
  auto read_size = [&]() -> runtime::AnswerCheck {
    if (terms.size == Size::Unchecked) return {};
    auto parsed = parse_image_size(call.member("size"));
    if (parsed) {
      // An unreadable size ends the check only under Size::Refused, with the caller's own wording
      // if it gave one and the parser's message otherwise.
      size = *parsed;
    } else if (terms.size == Size::Refused) {
      return std::unexpected(terms.size_refusal.empty() ? std::move(parsed).error() : std::string(terms.size_refusal));
    }
    return {};
  };
  // read_size runs once, either here or after the image lookup. The place decides which error is
  // reported when the size is bad and the image is missing too.
  if (terms.size_first)
    if (auto read = read_size(); !read) return read;
  const runtime::ProviderOutput* image = answer.output("image");
  if (image == nullptr) return std::unexpected(std::string(terms.missing));
  if (!terms.size_first)
    if (auto read = read_size(); !read) return read;
  const core::JsonValue* background = call.member("background");
  // A missing background, or one that is not text, counts as "auto".
  const std::string_view asked =
      background != nullptr && background->is_text() ? std::string_view(background->as_text()) : "auto";
  auto bytes = image->view();
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto facts = check_picture_output(image->media_type, bytes->bytes(), size, asked);
  if (!facts) return std::unexpected(std::move(facts).error());
  return {};
}

}  // namespace zu::providers
