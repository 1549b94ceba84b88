#pragma once
// The lock of a project's versioned node types: every Python module under a place in the project is
// described by the node host, each versioned type's source digest is compared with vo.rude, and the
// new lock is made (or, when only checking, what is changed or unlocked is reported).

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/project/lock_file.hpp"
#include "core/project/node_host_ops.hpp"
#include "core/project/project_file.hpp"

namespace zu::core {

// Where to look for modules: a folder or one file inside the project; the label names the place in
// the summary line. A place that holds the nodes folder locks all of it, one inside it its own part,
// and one beside it only the Python file it is (a folder there gives no modules).
struct LockPlace {
  std::filesystem::path path;
  std::string label;
};

struct LockPassOutcome {
  std::optional<LockMap> lock;  // the lock to write; none when only checking
  std::vector<std::string> lines;
  bool problems = false;  // a type changed without a new version, or (checking) is unlocked
};

// Without a place the project's `nodes` folder is locked and the summary names vo.rude. Below the
// start no walk enters a hidden folder, a Python virtual environment, or the project's runs or cache
// folder: what they hold is no project source, and a module there would be imported to describe it. `same` holds
// the <path>#<attr> texts confirmed unchanged in behaviour. Entries of types no longer found are kept.
// Nothing is written here.
Result<LockPassOutcome> lock_pass(const Project& project, std::span<const std::string> same, bool check,
                                  NodeHostOps& host, const std::optional<LockPlace>& place = std::nullopt);

// Whether a folder met below the start of a walk is left out, with everything under it.
using FolderFilter = std::function<bool(const std::filesystem::path& folder, std::string_view name)>;

// Appends the components (below `folder`, after `components`) of every Python file under it: links to
// files count, links to folders are not walked, what cannot be listed or examined is skipped, and so
// are the folders the filter leaves out. Unsorted.
void collect_python_modules(const std::filesystem::path& folder, const std::vector<std::string>& components,
                            std::vector<std::vector<std::string>>& out, const FolderFilter& leave_out = {});

}  // namespace zu::core
