#pragma once
// The take-in of an output picture a fal answer describes: an inline data URL, or an address on fal's
// media host fetched over HTTPS without a credential. Declared media types must agree with each
// other and with the bytes, base64 must be strict, and the byte limit holds at every stage (before
// decoding, from Content-Length before the body, by the transport's cap while reading).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "core/redact/redactor.hpp"
#include "providers/keys/provider_client.hpp"
#include "providers/transport/parsed_url.hpp"

namespace zu::providers {

struct FalOutputLimits {
  std::span<const std::string_view> types;  // the declared media types allowed
  std::string_view label;                   // how messages list them
  std::uint64_t byte_limit;
  bool check_dimensions;  // the declared width and height against the decoded picture
};

inline constexpr std::array<std::string_view, 3> kFalImageTypes = {"image/png", "image/jpeg", "image/webp"};
inline constexpr std::array<std::string_view, 3> kFalBackgroundTypes = {"image/png", "image/webp",
                                                                        "image/gif"};
inline constexpr std::uint64_t kFalPictureLimit = 64ULL * 1024 * 1024;
inline constexpr FalOutputLimits kFalImageLimits{kFalImageTypes, "PNG, JPEG, or WebP", kFalPictureLimit,
                                                 true};
inline constexpr FalOutputLimits kFalBackgroundLimits{kFalBackgroundTypes, "PNG, WebP, or GIF",
                                                      kFalPictureLimit, false};

struct FalPicture {
  std::string bytes;
  std::string media_type;  // sniffed from the bytes
};

// The picture, or the first failure's text, redacted with the client's secrets and the entry's URL
// (as given and as normalized) and cut to 500 characters. A download gets the time left as its
// time-out; with none left nothing is sent.
boost::asio::awaitable<std::expected<FalPicture, std::string>> take_fal_output_picture(
    const core::JsonValue& entry, const FalOutputLimits& limits, const ProviderClient& client,
    std::string_view media_host, std::chrono::nanoseconds time_left);

// The address when it is HTTPS on the media host or a subdomain of it, without user information,
// explicit port (":443" reads as none), fragment or IP address; a query is allowed.
std::optional<ParsedUrl> check_fal_media_url(std::string_view url, std::string_view media_host);

// "fal output image exceeds the 64 MiB safety limit", or "... the <n> byte safety limit" for a limit
// that is no whole number of MiB.
std::string check_fal_image_limit(const FalOutputLimits& limits);

}  // namespace zu::providers
