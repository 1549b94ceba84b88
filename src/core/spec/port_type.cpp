/*
 * Reads a port type text with one whole-text pattern, checks its family against the fixed list,
 * and writes the text back from the parsed parts.
 */
#include "core/spec/port_type.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text/text.hpp"

namespace zu::core {

std::expected<PortType, std::string> parse_port_type(std::string_view text) {
  static const RE2 pattern(R"(([a-z0-9]+(?:/[a-z0-9.+-]+)?)(\[\]|\{\})?(\?)?)");
  re2::StringPiece kind, shape, optional;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern, &kind, &shape, &optional))
    return std::unexpected(fmt::format("port {} is not kind, kind[], kind{{}} with an optional ?", quote(text)));
  const std::string_view kind_text(kind.data(), kind.size());
  const std::string_view family = port_family(kind_text);
  // The pattern alone accepts other lower-case words too: "images[]" matches it and is refused
  // here.
  if (std::find(kPortFamilies.begin(), kPortFamilies.end(), family) == kPortFamilies.end())
    return std::unexpected(
        fmt::format("port kind {} is not one of [{}]", quote(kind_text), fmt::join(kPortFamilies, ", ")));
  PortType type;
  type.kind = std::string(kind_text);
  type.optional = !optional.empty();
  // A group that took no part in the match is empty, so that is tested before shape[0] is read.
  type.shape = shape.empty() ? PortShape::Single : shape[0] == '[' ? PortShape::List : PortShape::Keyed;
  return type;
}

std::string_view port_family(std::string_view kind) { return kind.substr(0, kind.find('/')); }

// The shape must come before the "?", as the pattern reads them in that order: "image?[]" would
// not parse.
std::string format_port_type(const PortType& type) {
  std::string out = type.kind;
  if (type.shape == PortShape::List) out += "[]";
  if (type.shape == PortShape::Keyed) out += "{}";
  if (type.optional) out += '?';
  return out;
}

}  // namespace zu::core
