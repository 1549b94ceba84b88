/*
 * Maps file names to media kinds and kinds back to extensions through two fixed tables, each
 * searched from the front. A path is cut down to its last extension, lower-cased and looked up,
 * with "file" as the answer whenever a step fails. The returned views point at string literals, so
 * they stay valid for the whole run.
 */
#include "core/media/media.hpp"

#include <array>
#include <utility>

namespace zu::core {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Keys must be lower case and include the point, because the lookup compares them with lowered
// text.
constexpr std::array<Entry, 22> kByExtension = {{
    {".png", "image/png"},         {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},       {".webp", "image/webp"},
    {".gif", "image/gif"},         {".md", "text/markdown"},
    {".txt", "text/plain"},        {".json", "json"},
    {".yaml", "text/yaml"},        {".yml", "text/yaml"},
    {".toml", "text/toml"},        {".html", "text/html"},
    {".wav", "audio/wav"},         {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},         {".mp4", "video/mp4"},
    {".webm", "video/webm"},       {".mkv", "video/x-matroska"},
    {".glb", "model/gltf-binary"}, {".gltf", "model/gltf+json"},
    {".fbx", "model/fbx"},         {".zip", "file/zip"},
}};

constexpr std::array<Entry, 21> kByKind = {{
    {"image/png", ".png"},
    {"image/jpeg", ".jpg"},
    {"image/webp", ".webp"},
    {"image/gif", ".gif"},
    {"text/markdown", ".md"},
    {"text/plain", ".txt"},
    {"json", ".json"},
    {"annotations", ".json"},
    {"text/yaml", ".yaml"},
    {"text/toml", ".toml"},
    {"text/html", ".html"},
    {"audio/wav", ".wav"},
    {"audio/mpeg", ".mp3"},
    {"audio/ogg", ".ogg"},
    {"video/mp4", ".mp4"},
    {"video/webm", ".webm"},
    {"video/x-matroska", ".mkv"},
    {"model/gltf-binary", ".glb"},
    {"model/gltf+json", ".gltf"},
    {"model/fbx", ".fbx"},
    {"file/zip", ".zip"},
}};

// Counts the point, as in ".jpeg"; a longer table entry would never match unless this grows with
// it.
constexpr std::size_t kLongestExtension = 5;

// Full Unicode lower-casing of an extension, as far as it can still match the table: every table
// extension is ASCII, and the only non-ASCII character whose lower case is wholly ASCII is U+212A
// KELVIN SIGN (to "k"). Anything else non-ASCII cannot match, so it gives false.
bool lower_for_lookup(std::string_view ext, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < ext.size();) {
    const auto c = static_cast<unsigned char>(ext[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
    } else if (ext.substr(i, 3) == "\xE2\x84\xAA") {
      // The three bytes of the Kelvin sign become one letter, so ".m", that sign and "v" together
      // match ".mkv".
      out += 'k';
      i += 3;
    } else {
      return false;
    }
    // Stops early, so a very long extension is not copied in full.
    if (out.size() > kLongestExtension) return false;
  }
  return true;
}

}  // namespace

std::string_view media_type_for_path(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading point marks a hidden name, not an extension: ".png" and "notes." both give "file",
  // while "a.tar.gz" is looked up as ".gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "file";
  std::string lowered;
  if (!lower_for_lookup(name.substr(dot), lowered)) return "file";
  for (const auto& [ext, kind] : kByExtension) {
    if (ext == lowered) return kind;
  }
  return "file";
}

std::string media_type_or(std::string_view path, std::string_view fallback) {
  const std::string_view kind = media_type_for_path(path);
  if (kind != "file") return std::string(kind);
  return fallback.empty() ? "file" : std::string(fallback);
}

// The match is exact and case-sensitive, so "IMAGE/PNG" finds nothing.
std::string_view extension_for_kind(std::string_view kind) {
  for (const auto& [k, ext] : kByKind) {
    if (k == kind) return ext;
  }
  return {};
}

bool is_json_kind(std::string_view kind) {
  return kind == "json" || kind == "annotations" || (kind.size() >= 5 && kind.ends_with("+json"));
}

// Tests the bare prefix, so "text" alone counts too, but "json" does not.
bool is_text_kind(std::string_view kind) { return kind.starts_with("text"); }

}  // namespace zu::core
