/*
 * Lets the run scan list, remove and unregister runs through the viewer's catalog functions, by
 * way of one object that lives as long as the process. Listing and removal hand the same memo_ to
 * the viewer, so the two share it across calls, while unregistering takes a run folder alone.
 * Errors from the viewer go back to the caller unchanged.
 */
#include "cli/verbs/handlers/service_run_catalog.hpp"

#include "viewer/service/catalog.hpp"
#include "viewer/service/run_folder_check.hpp"

namespace zu::cli {

namespace {

class ServiceRunCatalog final : public RunCatalog {
 public:
  runtime::IoResult<CatalogListing> list_catalog_entries(const std::filesystem::path& project_root) const override {
    auto listed = viewer::list_catalog_entries(project_root, &memo_);
    if (!listed) return std::unexpected(listed.error());
    CatalogListing out;
    out.folders.reserve(listed->runs.size());
    // The roots are moved out because the listing is a local that ends here; the identity beside
    // each root is dropped.
    for (auto& [root, identity] : listed->runs) out.folders.push_back(std::move(root));
    out.unreadable = std::move(listed->unreadable);
    return out;
  }
  runtime::IoResult<std::size_t> remove_catalog_entries(const std::filesystem::path& project_root,
                                                        const std::filesystem::path& folder,
                                                        const std::optional<std::string>& identity) const override {
    return viewer::remove_catalog_entries(project_root, folder, identity, &memo_);
  }
  runtime::IoResult<std::string> unregister_run_folder(const std::filesystem::path& folder) const override {
    return viewer::unregister_run_folder(folder);
  }

 private:
  // `runs remove` looks through every entry twice per removed run: each file is read once.
  mutable viewer::CatalogMemo memo_;
};

}  // namespace

const RunCatalog& service_run_catalog() {
  static const ServiceRunCatalog catalog;
  return catalog;
}

}  // namespace zu::cli
