#pragma once
// The web application's files as the program carries them, and the answer that serves one: the
// fallback of both viewers' routers. No request path ever reaches the file system here.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "viewer/http/answer.hpp"
#include "viewer/http/request.hpp"

namespace zu::viewer {

struct AssetRow {
  std::string_view name;
  std::int64_t modified;  // seconds since the epoch; the same in every row
  std::int64_t created;
  std::array<std::uint8_t, 32> sha256;
  std::string_view bytes;
};

// The page's content security policy, sent with every asset.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'";

// The rows, sorted by name (byte order).
std::span<const AssetRow> asset_rows();
// The row of that name once every backslash is read as "/", or null.
const AssetRow* find_asset(std::string_view name);
// "text/html", "text/css" or "text/javascript" by the name's extension, else "application/octet-stream".
std::string_view asset_media_type(std::string_view name);

// The asset a GET or HEAD request's raw path names ("/" and any run of leading slashes give the
// page), or 404 "Viewer asset not found.".
Answer get_asset(const Request& request);

}  // namespace zu::viewer
