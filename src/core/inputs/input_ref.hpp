#pragma once
// Input declarations that stand for another workflow's input: "<file>#<pointer>", the file relative
// to the workflow's home folder (the folder of the nearest ve.veve above it), never outside it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/inputs/input_schema.hpp"

namespace zu::core {

// A copy of the declaration the reference names: the pointer's member names walked from the root of
// the file's YAML (empty segments skipped, no escapes undone, mappings only).
Result<JsonValue> resolve_input_ref(const std::filesystem::path& home, std::string_view reference);

// The resolver bound to a workflow's home folder, given at once or found on the first reference.
class HomeRefResolver : public InputRefResolver {
 public:
  explicit HomeRefResolver(std::filesystem::path home) : home_(std::move(home)) {}
  explicit HomeRefResolver(std::function<Result<std::filesystem::path>()> find_home)
      : find_home_(std::move(find_home)) {}

  Result<JsonValue> resolve(std::string_view reference) override;

 private:
  std::optional<std::filesystem::path> home_;
  std::function<Result<std::filesystem::path>()> find_home_;
};

}  // namespace zu::core
