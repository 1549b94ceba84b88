#pragma once
// Input schemas compiled from YAML declarations, and YAML values, for the inputs tests.

#include <string_view>

#include <gtest/gtest.h>

#include "core/inputs/input_schema.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core::testing {

inline JsonValue Y(std::string_view text) {
  auto v = load_yaml(text, "test.yaml");
  EXPECT_TRUE(v) << text << ": " << (v ? "" : yaml_error_text(v.error()));
  return v ? std::move(*v) : JsonValue();
}

// The input schema of an `inputs` mapping written in YAML.
inline JsonValue schema_of(std::string_view declarations) {
  auto schema = build_input_schema(Y(declarations), nullptr);
  EXPECT_TRUE(schema) << declarations << ": " << (schema ? "" : schema.error().message);
  return schema ? std::move(*schema) : JsonValue();
}

}  // namespace zu::core::testing
