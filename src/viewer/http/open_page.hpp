#pragma once
// What the browser opener is given instead of an address that holds the viewer's secret: any local
// user reads an opener's command line, so it names a small page of the owner's alone that sends the
// browser on to the address. Pages are "open-<id>.html", mode 0600, in a folder only the owner enters;
// the address they lead to names the id as "open", and the viewer removes the page once the browser
// arrives with it. Whoever keeps the folder removes what is left when its viewer starts and ends.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error_record.hpp"

namespace zu::viewer {

// The page's text: a refresh to the address and a link to it, the address escaped for an attribute.
std::string open_page_text(std::string_view url);
// A new page in `folder`, which must be a directory of the current user that no one else may enter,
// leading to the url with "open=<id>" added to its query.
core::Result<std::filesystem::path> write_open_page(const std::filesystem::path& folder, std::string_view url);
// Removes the page of that id: in `folder` when one is given, and wherever this process wrote it.
void remove_open_page(const std::filesystem::path& folder, std::string_view id);
// Removes the pages in `folder`; nothing else there is touched.
void remove_open_pages(const std::filesystem::path& folder);

}  // namespace zu::viewer
