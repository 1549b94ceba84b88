#pragma once
// URI references as JSON Schema identifiers use them: resolution against a base (RFC 3986) and the
// fragment split.

#include <string>
#include <string_view>

namespace zu::core::uri {

// The target of `ref` resolved against `base` (either may be relative; an empty base leaves `ref`
// as it is, with its dot segments removed).
std::string resolve(std::string_view base, std::string_view ref);
// The URI without its fragment, and the fragment without "#" (empty when there is none).
std::pair<std::string_view, std::string_view> split_fragment(std::string_view uri);
// Percent-decoding of a fragment; false when an escape is malformed.
bool percent_decode(std::string_view in, std::string& out);

}  // namespace zu::core::uri
