#pragma once
// The `size` member of a picture request: "auto", or an exact WIDTHxHEIGHT.

#include <cstdint>
#include <expected>
#include <string>

#include "core/json/json.hpp"

namespace zu::providers {

struct ImageSize {
  bool exact = false;  // false: auto
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static ImageSize automatic() { return {}; }
  static ImageSize of(std::uint32_t w, std::uint32_t h) { return {true, w, h}; }
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// Absent, null or "auto" is auto; "WIDTHxHEIGHT" with each edge 1 to 999999, written without a
// leading zero, is exact; anything else is "size must be auto or WIDTHxHEIGHT".
std::expected<ImageSize, std::string> parse_image_size(const core::JsonValue* size);

}  // namespace zu::providers
