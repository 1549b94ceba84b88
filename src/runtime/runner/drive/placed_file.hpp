#pragma once
// A file of the content store put at a name inside the run folder, for a step's output files and the
// workflow's outputs. The failure is a text the caller decides about.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/store/content_store.hpp"

namespace zu::runtime {

// "cannot place <folder text joined with name>: <why>"; placing again at one name replaces the file.
std::expected<void, std::string> place_file(const Store& store, const std::filesystem::path& folder,
                                            std::string_view folder_text, std::string_view name,
                                            std::string_view digest);

}  // namespace zu::runtime
