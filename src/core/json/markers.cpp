// The check that keeps plain data from posing as the marker objects of a run's values.

#include <string>

#include "core/json/json.hpp"

namespace zu::core {

namespace {

bool is_marker_shape(const std::string& key, const JsonValue& v) {
  if (key == "file") return v.is_text() && is_digest(v.as_text());
  if (key == "failed") return v.is_text();
  if (key == "missing") return v.is_bool() && v.as_bool();
  if (key == "pending") return true;
  if (key == "collection") return v.is_list();
  return false;
}

// The path grows and shrinks in one buffer; it becomes part of a message only on a refusal.
std::expected<void, JsonError> check(const JsonValue& value, std::string& path) {
  if (value.is_list()) {
    const JsonList& items = value.as_list();
    std::size_t base = path.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
      path += '[';
      path += std::to_string(i);
      path += ']';
      auto r = check(items[i], path);
      if (!r) return r;
      path.resize(base);
    }
    return {};
  }
  if (value.is_object()) {
    const JsonObject& members = value.as_object();
    if (members.size() == 1) {
      const auto& [key, v] = *members.begin();
      if (is_marker_shape(key, v))
        return std::unexpected(JsonError{
            "reserved_marker",
            path + ": an object holding only `" + key + "` in this shape is reserved for ZU's own values"});
    }
    std::size_t base = path.size();
    for (const auto& [key, v] : members) {
      path += '.';
      path += key;
      auto r = check(v, path);
      if (!r) return r;
      path.resize(base);
    }
  }
  return {};
}

}  // namespace

std::expected<void, JsonError> check_reserved_markers(const JsonValue& value, std::string_view path) {
  std::string buffer(path);
  return check(value, buffer);
}

}  // namespace zu::core
