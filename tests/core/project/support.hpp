#pragma once
// Small helpers shared by the project model's tests.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core::testing {

// A YAML text as the loader gives it; a test that passes a broken text fails.
inline JsonValue Y(std::string_view text) {
  auto v = load_yaml(text, "test.yaml");
  EXPECT_TRUE(v) << (v ? "" : yaml_error_text(v.error()));
  return v ? std::move(*v) : JsonValue();
}

// The message of a refusal, or "ok" when there was none.
template <typename T>
std::string message_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

}  // namespace zu::core::testing
