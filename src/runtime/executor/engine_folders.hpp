#pragma once
// The folders an engine hands step execution: the project root first, then the texts the verb
// passed (the working directory), each kept once and only when it names a folder by a last name.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zu::runtime {

// A candidate without a final name (the root, or one whose last step is "..") is dropped, and so is
// one equal, component by component, to a folder already listed; first-seen order is kept.
std::vector<std::filesystem::path> collect_engine_folders(const std::optional<std::filesystem::path>& first,
                                                          const std::vector<std::string>& texts);

}  // namespace zu::runtime
