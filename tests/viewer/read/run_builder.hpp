#pragma once
// A run folder for tests, under a fresh temporary folder named by its canonical path: plan, events as
// records or raw bytes, files, links and FIFOs.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::viewer::testing {

class RunBuilder {
 public:
  RunBuilder();
  ~RunBuilder();
  RunBuilder(const RunBuilder&) = delete;
  RunBuilder& operator=(const RunBuilder&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& scratch() const { return root_; }  // outside the run folder

  void plan(const core::JsonValue& plan);
  void events(const std::vector<core::JsonValue>& events);
  void write(std::string_view relative, std::string_view bytes);
  void link(std::string_view relative, const std::filesystem::path& target);
  void fifo(std::string_view relative);
  void folder_at(std::string_view relative);
  // The lock on run.lock that a live invocation holds, until the descriptor is dropped.
  core::UniqueFd hold_lock();

 private:
  std::filesystem::path root_;
  std::filesystem::path folder_;
};

core::JsonValue json(std::string_view text);
// A minimal supported plan with the given instances (a JSON array text).
core::JsonValue plan_with(std::string_view instances, std::string_view extra = "");
// An event of the log's kind; `members` is a JSON object text.
core::JsonValue event(std::string_view name, std::string_view members = "{}", std::string_view invocation = "inv-1",
                      std::uint64_t offset = 0);
// A file marker of the bytes.
core::JsonValue file_marker(std::string_view bytes, std::string_view kind, std::string_view name);

}  // namespace zu::viewer::testing
