#pragma once
// The pieces of the inspect report that only shape what the verb worked out: the JSON objects of its
// steps and their placed files, and the texts of its state counts. They read no file and decide no state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace zu::cli {

// One file a step placed, relative to the run folder.
struct InspectFile {
  std::string path;
  std::string digest;
  std::uint64_t size = 0;
};

// One step as the inspect verb found it.
struct InspectStep {
  std::string id;
  std::string path;
  std::string state;  // "pending", "running", "waiting", "succeeded", "failed" or "skipped"
  std::optional<std::string> error;
  std::optional<std::string> cache;
  std::optional<std::string> waiting_for;
  std::vector<InspectFile> files;
};

// State word to the number of steps in it, words ordered byte by byte.
using StateCounts = std::map<std::string, std::uint64_t>;

// `id`, `path`, `state`, then `error`, `cache` and `waiting_for` when present, and always `files`.
std::vector<core::JsonValue> inspect_step_objects(const std::vector<InspectStep>& steps);
// `path`, `digest`, `size` (an integer).
std::vector<core::JsonValue> inspect_file_objects(const std::vector<InspectFile>& files);
// "<count> <state>" per entry, in map order.
std::vector<std::string> state_count_texts(const StateCounts& counts);

}  // namespace zu::cli
