#pragma once
// A workflow's takes file, <workflow id>.takes.yaml: per step path, the take the step uses from now on
// and, for a picked take, the digest of the result picked. Written by the reroll and pick verbs, read
// into every plan of the workflow.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tsl/ordered_map.h>

#include "core/error/error_record.hpp"

namespace zu::core {

// The most takes a step may have.
inline constexpr std::uint32_t kMaxTakes = 1000;

struct TakeChoice {
  std::uint32_t take = 1;             // 1 to kMaxTakes
  std::optional<std::string> result;  // a file digest, without prefix
  friend bool operator==(const TakeChoice&, const TakeChoice&) = default;
};

// Step path to choice, in the file's member order.
using TakesMap = tsl::ordered_map<std::string, TakeChoice>;

// folder / "<id>.takes.yaml"
std::filesystem::path takes_file_path(const std::filesystem::path& folder, std::string_view workflow_id);
// A missing file is an empty map; every refusal begins with the label.
Result<TakesMap> read_takes(const std::filesystem::path& path, std::string_view label);
// One comment line naming the label, then the entries sorted by step path in byte order, `result`
// before `take`; an empty map is the comment line alone. A step path the YAML writer cannot write so
// that it reads back is refused: "<label>: <why>", class Document.
Result<std::string> write_takes(std::string_view label, const TakesMap& takes);

}  // namespace zu::core
