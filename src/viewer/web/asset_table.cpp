/*
 * Answers a request for a web file from the program's own table: get_asset strips the path's
 * leading slashes, find_asset looks the rest up by binary search, and a miss becomes a 404.
 */
#include "viewer/web/asset_table.hpp"

#include <algorithm>
#include <string>

namespace zu::viewer {

const AssetRow* find_asset(std::string_view name) {
  std::string wanted(name);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  auto rows = asset_rows();
  // The search relies on the rows' byte order; a row out of place could be missed.
  auto it = std::lower_bound(rows.begin(), rows.end(), wanted, [](const AssetRow& row, const std::string& key) {
    return row.name < std::string_view(key);
  });
  // lower_bound stops at the first name not less than the wanted one, which may be another name or
  // the end, so both are checked.
  return it != rows.end() && it->name == wanted ? &*it : nullptr;
}

std::string_view asset_media_type(std::string_view name) {
  if (name.ends_with(".html")) return "text/html";
  if (name.ends_with(".css")) return "text/css";
  if (name.ends_with(".js")) return "text/javascript";
  return "application/octet-stream";
}

Answer get_asset(const Request& request) {
  std::string_view name = request.path();
  while (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  const AssetRow* row = find_asset(name);
  if (!row) return error_answer(404, "Viewer asset not found.");
  Answer answer;
  answer.add_header("content-type", std::string(asset_media_type(row->name)));
  answer.add_header("content-security-policy", std::string(kPageContentSecurityPolicy));
  answer.add_header("cache-control", "no-cache");
  answer.body = row->bytes;
  return answer;
}

}  // namespace zu::viewer
