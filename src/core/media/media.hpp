#pragma once
// Media kinds of files: a media type such as "image/png", or one of the program's own kinds "json",
// "annotations" and "file" (no known type), read from file extensions.

#include <string>
#include <string_view>

namespace zu::core {

// The kind of a path by the extension of its last component (lower-cased); "file" when unknown.
std::string_view media_type_for_path(std::string_view path);
// The path's kind, or the fallback when that is "file" (an empty fallback gives "file").
std::string media_type_or(std::string_view path, std::string_view fallback);
// The extension a stored file of this kind gets, with its point; empty for unknown kinds.
std::string_view extension_for_kind(std::string_view kind);
// "json", "annotations", and any "...+json" type.
bool is_json_kind(std::string_view kind);
// Kinds beginning with "text".
bool is_text_kind(std::string_view kind);

}  // namespace zu::core
