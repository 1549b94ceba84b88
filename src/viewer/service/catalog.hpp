#pragma once
// The project service's catalog: one entry file per registered run folder or plan, named by the
// digest of what it names, put in place by a rename that never replaces and never rewritten; the
// served form of an entry, the service's listing (which first registers run folders recorded without
// it), the lookup of one entry for a project route, and the command line's listing and removal.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "viewer/lib/viewer_state.hpp"
#include "viewer/records/catalog_record.hpp"
#include "viewer/service/local_project.hpp"

namespace zu::viewer {

inline constexpr std::string_view kEntryTooLarge = "The catalog entry is too large.";
inline constexpr std::string_view kIncompatibleEntry = "An incompatible local catalog entry already exists.";
inline constexpr std::string_view kUnknownEntry = "Unknown catalog entry.";
inline constexpr std::string_view kEntryUnreadable = "The catalog entry cannot be read.";
inline constexpr std::string_view kEntryIdentityDiffers = "The catalog entry identity differs.";
inline constexpr std::string_view kRunReplaced = "The registered run folder has been replaced.";
inline constexpr std::string_view kNoSuchEntry = "The requested catalog entry does not exist.";

struct CatalogEntry {
  std::string id;
  std::string kind;  // "run" or "plan"
  std::string title;
  std::string url;    // "/p/<project id>/<runs|plans>/<id>/"
  std::string state;  // "planned" for a plan; a run's state, or "unavailable"
  std::string created_at;
  std::optional<CatalogWorkflow> workflow;
  std::optional<std::string> name;
};

struct CatalogListing {
  std::vector<std::pair<std::filesystem::path, std::string>> runs;  // root, identity
  std::vector<std::string> unreadable;                              // file names
};

IoResult<Record> read_catalog_entry(const LocalProject& project, std::string_view id);
IoResult<CatalogEntry> register_local_run(const LocalProject& project, const std::filesystem::path& folder);
IoResult<CatalogEntry> register_local_plan(const LocalProject& project, const core::JsonValue& plan);

// What the listings of one project service learnt of its entry files and run folders: an entry file's
// record, and a run folder's check and state, each kept while the files it came from keep their
// device, inode, size and modification time, and dropped once a listing no longer meets them. One
// listing at a time uses it.
class CatalogMemo {
 public:
  CatalogMemo();
  ~CatalogMemo();
  CatalogMemo(const CatalogMemo&) = delete;
  CatalogMemo& operator=(const CatalogMemo&) = delete;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

CatalogEntry make_catalog_entry(const LocalProject& project, const Record& record);
core::JsonValue catalog_entry_to_value(const CatalogEntry& entry);
IoResult<std::vector<CatalogEntry>> list_service_catalog(const LocalProject& project);
// The same listing, reading again only the files that changed since the memo's last listing.
IoResult<std::vector<CatalogEntry>> list_service_catalog(const LocalProject& project, CatalogMemo& memo);
// The zu-service-index-v1 document over a listing.
core::JsonValue service_index_value(const LocalProject& project, const std::vector<CatalogEntry>& entries);
// The verified run folder (collection "runs") or the validated plan ("plans").
IoResult<ViewerTarget> resolve_catalog_entry(const LocalProject& project, std::string_view id,
                                             std::string_view collection);

// With a memo, an entry file read by an earlier call of the same process is not read again.
IoResult<CatalogListing> list_catalog_entries(const std::filesystem::path& root, CatalogMemo* memo = nullptr);
IoResult<std::size_t> remove_catalog_entries(const std::filesystem::path& root,
                                             const std::filesystem::path& folder,
                                             const std::optional<std::string>& identity,
                                             CatalogMemo* memo = nullptr);

}  // namespace zu::viewer
