#pragma once
// The id of a step instance: its instance path (the step's path, each repeat key behind its step in
// brackets), "#", and its take numbers in decimal joined by ".", outermost first:
// entity['ada'].draw#1, logo#2.1. A quoted key may hold "#", ".", "[", "]" and escaped quotes
// (entity['a#b'].draw#2), so an id is read from its start a bracket at a time, never split at a "#"
// searched for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zu::core {

struct InstanceId {
  std::string path;  // with its repeat keys
  std::vector<std::uint32_t> takes;

  // The id's text: format_instance_id(path, takes).
  std::string text() const;
  // The declared step: the path with its repeat keys left out (entity['a#b'].draw is entity.draw).
  std::string declared_path() const;
  friend bool operator==(const InstanceId&, const InstanceId&) = default;
};

// "<path>#<takes joined by '.'>".
std::string format_instance_id(std::string_view path, const std::vector<std::uint32_t>& takes);

// None unless the text is a path (a key in brackets either quoted, in single or double quotes with
// backslash escapes, or bare up to its "]") followed by "#" and take numbers that fit 32 bits, each
// with at most one leading "+". An id without takes ("logo#") reads with none.
std::optional<InstanceId> parse_instance_id(std::string_view text);

}  // namespace zu::core
