#pragma once
// What the browser opener is given instead of an address that holds the viewer's secret: any local
// user reads an opener's command line, so it names a small page of the owner's alone that sends the
// browser on to the address. Pages are "open-<random>.html", mode 0600, in a folder only the owner
// enters; whoever keeps the folder removes them when its viewer ends.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error_record.hpp"

namespace zu::viewer {

// The page's text: a refresh to the address and a link to it, the address escaped for an attribute.
std::string open_page_text(std::string_view url);
// A new page in `folder`, which must be a directory of the current user that no one else may enter.
core::Result<std::filesystem::path> write_open_page(const std::filesystem::path& folder, std::string_view url);
// Removes the pages in `folder`; nothing else there is touched.
void remove_open_pages(const std::filesystem::path& folder);

}  // namespace zu::viewer
