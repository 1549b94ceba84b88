#pragma once
// A catalog for the tests of the run-folder verbs: it lists what the test puts in it, fails when asked,
// hands out the identities it is given, and records every removal it is asked for.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/verbs/runs_scan.hpp"

namespace zu::cli {

class RecordingCatalog : public RunCatalog {
 public:
  struct Removal {
    std::filesystem::path folder;
    std::optional<std::string> identity;
    friend bool operator==(const Removal&, const Removal&) = default;
  };

  std::optional<std::string> fails;
  CatalogListing listing;
  std::map<std::filesystem::path, std::string> identities;
  mutable std::vector<Removal> removals;

  runtime::IoResult<CatalogListing> list_catalog_entries(const std::filesystem::path&) const override {
    if (fails) return std::unexpected(runtime::IoError::other(*fails));
    return listing;
  }
  runtime::IoResult<std::size_t> remove_catalog_entries(const std::filesystem::path&, const std::filesystem::path& folder,
                                                        const std::optional<std::string>& identity) const override {
    removals.push_back({folder, identity});
    return 1;
  }
  runtime::IoResult<std::string> unregister_run_folder(const std::filesystem::path& folder) const override {
    auto it = identities.find(folder);
    if (it == identities.end()) return std::unexpected(runtime::IoError::other("not a cataloged run"));
    return it->second;
  }
};

}  // namespace zu::cli
