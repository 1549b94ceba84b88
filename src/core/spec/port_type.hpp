#pragma once
// A port type: the kind of value a node's input or output carries (image, image/png, model/gltf-binary),
// how many (one, a list, a keyed collection) and whether the port may stay empty.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zu::core {

enum class PortShape : std::uint8_t { Single = 0, List = 1, Keyed = 2 };

struct PortType {
  std::string kind;  // the family, optionally "/" and a subtype, as written
  bool optional = false;
  PortShape shape = PortShape::Single;
  friend bool operator==(const PortType&, const PortType&) = default;
};

// The eight families, in the order messages list them.
inline constexpr std::array<std::string_view, 8> kPortFamilies = {
    "annotations", "audio", "file", "image", "json", "model", "text", "video"};

// "kind", "kind[]" or "kind{}", then an optional "?"; the refusal is a finished message.
std::expected<PortType, std::string> parse_port_type(std::string_view text);
// The kind up to its first "/", or the whole kind.
std::string_view port_family(std::string_view kind);
// The text the type was parsed from.
std::string format_port_type(const PortType& type);

}  // namespace zu::core
