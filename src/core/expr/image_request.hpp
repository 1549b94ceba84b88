#pragma once
// Measures of an image request (a step calling image.generate or image.edit with its `with:` values)
// that route choice checks against what a route offers: input pictures and required features.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value/value.hpp"

namespace zu::core {

struct RequiredFeature {
  std::string feature;    // a word of the feature vocabulary
  std::string parameter;  // the `with:` parameter that calls for it
  friend bool operator==(const RequiredFeature&, const RequiredFeature&) = default;
};

// The pictures the request carries; none for another capability or references of no countable kind.
std::optional<std::size_t> input_picture_count(std::optional<std::string_view> capability,
                                               const ValueObject& with);
std::vector<RequiredFeature> required_features(std::optional<std::string_view> capability,
                                               const ValueObject& with);
// A `size` text that no picture route takes, quoted: neither "auto" nor WIDTHxHEIGHT with each side 1
// to 999999. None for another capability, and for a size that is not text.
std::optional<std::string> unaccepted_size(std::optional<std::string_view> capability, const ValueObject& with);
// "an alpha, mask or size": the article of the first name, then the names joined with a final "or".
std::string or_list(const std::vector<std::string>& names);

}  // namespace zu::core
