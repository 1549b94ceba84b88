/*
 * Turns a place in the project into a sorted list of module paths, has the node host describe them
 * in one request, and folds the source digest of each versioned type into a copy of the lock. The
 * folder walk yields component lists, which the pass sorts, prefixes and joins into the texts sent
 * to the host. The answers are matched to those texts by index, so both lists must keep the same
 * order. The registry serves here just to compute digests; the comparison with the lock is made in
 * the pass itself.
 */
#include "core/registry/lock_pass.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/project/project_paths.hpp"
#include "core/registry/node_registry.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

// A dot that leads the name starts no extension: ".py" is refused, "a.b.py" is taken. The
// comparison is case-sensitive, so "x.PY" is refused too.
bool has_py_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "py";
}

std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further slash the part runs to the end and start becomes size + 1, which ends the
    // loop. "./a//b/" gives {a, b}; ".." is kept as a component.
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, slash - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = slash + 1;
  }
  return out;
}

std::string join_components(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// The folders a lock walk leaves out: hidden ones (.venv, .git, .zu), virtual environments by their
// pyvenv.cfg, and the runs and cache folders wherever the project puts them.
FolderFilter lock_walk_filter(const Project& project) {
  // Device and inode identify a folder whatever path leads to it, so another spelling of the runs
  // or cache path, or a link in it, still matches.
  struct Identity {
    dev_t device;
    ino_t inode;
  };
  auto identity = [](const fs::path& path) -> std::optional<Identity> {
    struct stat st;
    // stat follows links, so a linked runs folder is known by its target. A folder that does not
    // exist gives no identity and leaves nothing out.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
  };
  std::vector<Identity> kept_out;
  for (const fs::path& folder : {project_runs_dir(project), project_cache_dir(project)})
    if (auto id = identity(folder)) kept_out.push_back(*id);
  // The filter outlives this call, so it owns the identities instead of referring to the local
  // vector.
  return [kept_out = std::move(kept_out), identity](const fs::path& folder, std::string_view name) {
    if (name.starts_with('.')) return true;
    std::error_code ec;
    if (fs::is_regular_file(folder / "pyvenv.cfg", ec)) return true;
    if (kept_out.empty()) return false;
    const auto id = identity(folder);
    return id && std::any_of(kept_out.begin(), kept_out.end(), [&](const Identity& k) {
             return k.device == id->device && k.inode == id->inode;
           });
  };
}

}  // namespace

// Each stack entry pairs a folder with the components leading to it, and a file's result is that
// list plus its own name: with no starting components, a/b.py below the start gives {a, b.py}.
void collect_python_modules(const fs::path& folder, const std::vector<std::string>& components,
                            std::vector<std::vector<std::string>>& out, const FolderFilter& leave_out) {
  // Depth first on a stack of our own: a deep tree cannot exhaust the thread's.
  std::vector<std::pair<fs::path, std::vector<std::string>>> pending{{folder, components}};
  while (!pending.empty()) {
    auto [current, above] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    std::vector<std::pair<fs::path, std::vector<std::string>>> folders;
    // Stepping with an error code keeps a listing error from throwing; what was found in the
    // folder before the error still counts.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::vector<std::string> entry = above;
      entry.push_back(posix_path_text(it->path().filename()));
      std::error_code type_ec;
      // The entry's own status does not follow links, so a link to a folder is no directory here
      // and cannot lead the walk into a cycle. The regular-file test below does follow links,
      // which lets a link to a Python file count.
      const fs::file_status own = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (own.type() == fs::file_type::directory) {
        if (!leave_out || !leave_out(it->path(), entry.back())) folders.emplace_back(it->path(), std::move(entry));
      } else if (has_py_extension(entry.back())) {
        std::error_code file_ec;
        if (fs::is_regular_file(it->path(), file_ec)) out.push_back(std::move(entry));
      }
    }
    // Pushed in reverse, so that the folder listed first is popped first.
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) pending.push_back(std::move(*f));
  }
}

Result<LockPassOutcome> lock_pass(const Project& project, std::span<const std::string> same, bool check,
                                  NodeHostOps& host, const std::optional<LockPlace>& place) {
  ZU_TRY(lock, read_project_lock(project.root));
  NodeRegistry registry(project.root, project.sources, LockMap{}, DefaultRouteMap{});

  // The modules as project-relative component lists, in component order: those of the nodes folder
  // that lie in the place, or the one Python file the place names wherever it is.
  auto is_prefix = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Whole components are compared, so {node} is no prefix of {nodes}; equal lists match, and the
    // empty list is a prefix of any. The size test must come first, because std::equal reads as
    // many elements of b as a has.
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
  };
  std::vector<std::vector<std::string>> found;
  std::vector<std::string> prefix = split_components(posix_path_text(fs::path(project.nodes)));
  fs::path start = project.root / project.nodes;
  bool walk = true, named_file = false;
  if (place) {
    const std::optional<std::string> rel = project_relative_text(project.root, place->path);
    if (!rel) return fail(ErrorClass::Command, fmt::format("{} is outside the project", place->label));
    std::vector<std::string> at = split_components(*rel);
    // A place that holds the nodes folder locks all of it; one inside it, its own part; one beside it,
    // only the file it is, so that no other script of the project is imported to be described.
    if (!is_prefix(at, prefix)) {
      // With nodes at {nodes}, the place {nodes, img} is walked, while {tools, x.py} is not and
      // can count just as a single file.
      walk = is_prefix(prefix, at);
      named_file = true;
      prefix = std::move(at);
      start = place->path;
    }
  }
  std::error_code ec;
  // A place inside the nodes folder may itself be a file; it fails the directory test and falls to
  // the second branch. A missing folder gives no modules, not an error.
  if (walk && fs::is_directory(start, ec)) {
    collect_python_modules(start, {}, found, lock_walk_filter(project));
  } else if (named_file && !prefix.empty() && has_py_extension(prefix.back()) && fs::is_regular_file(start, ec)) {
    // The file name moves from the prefix to the found list, so the join below restores the path:
    // {tools, x.py} becomes prefix {tools} and module {x.py}.
    found.push_back(std::vector<std::string>{prefix.back()});
    prefix.pop_back();
  }
  // Makes the order independent of the directory listing. Component order differs from text order:
  // a/b.py comes before a-b.py here, since "a" sorts before "a-b.py", while the joined texts would
  // sort the other way.
  std::sort(found.begin(), found.end());
  std::vector<std::string> modules;
  modules.reserve(found.size());
  for (auto& components : found) {
    std::vector<std::string> full = prefix;
    full.insert(full.end(), components.begin(), components.end());
    modules.push_back(join_components(full));
  }

  LockPassOutcome outcome;
  if (!modules.empty()) {
    if (auto opened = host.set_project(project.root, project.sources); !opened)
      return fail(ErrorClass::Host, std::move(opened).error());
    DescribeRequest request;
    for (const auto& m : modules) request.targets.push_back(DescribeTarget{m, std::nullopt});
    auto answer = host.describe(request);
    if (!answer) return fail(ErrorClass::Host, std::move(answer).error().message);
    // The loop below pairs answers with modules by index, so a differing count would read past the
    // end or leave modules out.
    if (answer->modules.size() != modules.size())
      return fail(ErrorClass::Host,
                  fmt::format("the node host described {} of {} modules", answer->modules.size(), modules.size()));

    for (std::size_t i = 0; i < modules.size(); ++i) {
      const ModuleDescription& description = answer->modules[i];
      // One failed module ends the whole pass, and as the lock is a local copy, no partly updated
      // lock reaches the caller.
      if (const auto* failed = std::get_if<FailedModule>(&description)) return fail(ErrorClass::Workflow, failed->error);
      for (const DescribedType& type : std::get<DescribedModule>(description).types) {
        if (!type.spec.version) continue;
        const std::string type_key = modules[i] + "#" + type.attribute;
        // Version 3 of Blur in nodes/a.py has the key nodes/a.py#Blur@3. A bumped version
        // therefore finds no entry and is added as a new one, beside the old.
        const std::string locked_key = fmt::format("{}@{}", type_key, *type.spec.version);
        auto digests = registry.declared_type_source_digests(description, type.attribute);
        if (!digests) return fail(ErrorClass::Workflow, fmt::format("{}: {}", type_key, digests.error()));
        const std::string digest = node_source_digest(*digests);

        auto entry = lock.find(locked_key);
        if (check && entry == lock.end()) {
          outcome.lines.push_back(fmt::format("unlocked  {}: run zezuv-ud lock", locked_key));
          outcome.problems = true;
          continue;
        }
        if (entry != lock.end() && entry->second != digest &&
            std::find(same.begin(), same.end(), type_key) == same.end()) {
          outcome.lines.push_back(fmt::format(
              "changed   {0}: its source changed but version {1} did not; bump it, or confirm with --same {0}",
              type_key, *type.spec.version));
          outcome.problems = true;
          continue;
        }
        // Reached for a new, unchanged or confirmed type. When checking, this touches just the
        // local copy, and its size stays the same because the entry already exists.
        lock.insert_or_assign(locked_key, digest);
      }
    }
  }

  const std::string label = place ? place->label : std::string(kLockFileName);
  if (!check) {
    // The count includes kept entries of types not met in this pass, and is read before the lock
    // is moved out. The lock is returned even when problems is set; a changed type then keeps its
    // old digest in it.
    outcome.lines.push_back(fmt::format("{}: {} versioned node types", label, lock.size()));
    outcome.lock = std::move(lock);
  } else if (!outcome.problems) {
    outcome.lines.push_back(fmt::format("{}: {} versioned node types, all locked", label, lock.size()));
  }
  return outcome;
}

}  // namespace zu::core
