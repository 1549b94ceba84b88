#pragma once
// Parsing helpers of the protocol tests.

#include <gtest/gtest.h>

#include <string_view>

#include "core/json/json.hpp"

namespace zu::runtime::test {

inline core::JsonValue json(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : core::JsonValue();
}

}  // namespace zu::runtime::test
