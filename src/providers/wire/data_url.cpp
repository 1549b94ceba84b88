/*
 * Splits, decodes and builds base64 data URLs. parse_data_url cuts out views without checking the
 * payload, which still has to go through decode_base64_strict to become bytes.
 */
#include "providers/wire/data_url.hpp"

#include "core/text/ascii.hpp"
#include "core/text/base64.hpp"

namespace zu::providers {

std::optional<std::string> decode_base64_strict(std::string_view text) {
  // Padded base64 comes in groups of four characters, so "YWI" without its "=" stops here.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  auto bytes = core::decode_base64(text);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && core::ascii_iequal(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<DataUrl> parse_data_url(std::string_view text) {
  if (!starts_with_ignoring_case(text, "data:")) return std::nullopt;
  std::string_view rest = text.substr(5);
  std::size_t end = rest.find_first_of(";,");
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  std::string_view after = rest.substr(end);
  // In "data:image/png;base64,AAAA" `end` is 9 and the payload starts 8 characters later. A size
  // of exactly 8 means an empty payload.
  if (!starts_with_ignoring_case(after, ";base64,") || after.size() == 8) return std::nullopt;
  return DataUrl{rest.substr(0, end), after.substr(8)};
}

std::string data_url(std::string_view media_type, std::string_view bytes) {
  std::string out = "data:";
  out.append(media_type).append(";base64,").append(core::encode_base64(bytes));
  return out;
}

}  // namespace zu::providers
