#pragma once
// The multipart/form-data writer: a boundary derived from the form's content (the same form always
// encodes to the same bytes) that never occurs inside it, and the encoded body.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zu::providers {

struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

// "----zezuv-ud-" and 32 lower-case hexadecimal digits.
std::string multipart_boundary(const std::vector<FormPart>& parts);
// The search from a 32-byte digest: its candidate, re-hashed while the candidate occurs in a part.
std::string multipart_boundary_from_digest(std::string_view digest, const std::vector<FormPart>& parts);
std::string multipart_body(const std::vector<FormPart>& parts, std::string_view boundary);
// The text as it may stand inside a double-quoted header parameter.
std::string escape_quoted(std::string_view text);

}  // namespace zu::providers
