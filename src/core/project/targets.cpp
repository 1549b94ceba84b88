#include "core/project/targets.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "core/json/utf8.hpp"
#include "core/project/node_type_ref.hpp"
#include "core/project/project_paths.hpp"
#include "core/text/text.hpp"
#include "core/util/folder_entries.hpp"
#include "core/util/path_normalization.hpp"
#include "core/util/unique_fd.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

// The extension of the last component: after its last ".", none when that "." leads the name.
std::string_view extension_of(std::string_view text) {
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool is_yaml_extension(std::string_view text) {
  const std::string_view ext = extension_of(text);
  return ext == "yaml" || ext == "yml";
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::unexpected<ErrorRecord> not_found(std::string message) { return fail(ErrorClass::Workflow, std::move(message)); }

// Appends the folder's workflow files, sorted: regular files (links followed) named *.yaml or *.yml
// in valid UTF-8, except ve.veve and takes files. A folder that cannot be listed adds nothing.
void list_candidate_files(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (auto& entry : entries) {
    const fs::path file_name = entry.filename();
    const std::string& name = file_name.native();
    if (!is_utf8(name) || !is_yaml_extension(name) || name == "ve.veve" ||
        name.find(".takes.") != std::string::npos || !is_regular(entry))
      continue;
    out.push_back(std::move(entry));
  }
}

// Whether `a` sorts before `b` as paths do, component by component: "a/b" before "a-b".
bool path_text_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// The folder and every folder below it, as path texts (a path object of a folder thousands deep holds
// thousands of components, and a list of such folders would hold millions); links to folders are not
// followed.
std::vector<std::string> collect_folders(const fs::path& folder) {
  std::vector<std::string> out;
  std::string root = folder.native();
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  // Depth first, kept on a stack of our own so deep trees cannot exhaust the thread's; sorted after.
  std::vector<std::string> pending{std::move(root)};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> children;
    // A folder that cannot be listed, or stops being listed, gives what was found of it.
    if (const UniqueFd listed(::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); listed) {
      (void)for_each_folder_entry(listed.get(), [&](const dirent64& entry) {
        bool is_folder = entry.d_type == DT_DIR;
        if (entry.d_type == DT_UNKNOWN) {
          struct stat st;
          is_folder = ::fstatat(listed.get(), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_folder) children.push_back(current + "/" + entry.d_name);
      });
    }
    out.push_back(std::move(current));
    for (auto c = children.rbegin(); c != children.rend(); ++c) pending.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

bool is_document_extension(std::string_view text) {
  const std::string_view ext = extension_of(text);
  return ext == "yaml" || ext == "yml" || ext == "json";
}

std::vector<fs::path> workflow_candidates(const Project& project) {
  std::vector<fs::path> files;
  list_candidate_files(project.root, files);
  for (const fs::path& w : project.workflows) {
    const fs::path d = project.root / w;
    std::error_code ec;
    if (!fs::is_directory(d, ec)) continue;
    std::vector<std::string> folders = collect_folders(d);
    std::sort(folders.begin(), folders.end(), path_text_less);
    for (const std::string& folder : folders) list_candidate_files(folder, files);
  }
  // Folders listed twice (w and w/sub) name the same files; the first place wins.
  std::unordered_set<std::string> seen;
  std::vector<fs::path> out;
  out.reserve(files.size());
  for (auto& f : files)
    if (seen.insert(normalize_lexically(f).native()).second) out.push_back(std::move(f));
  return out;
}

std::string workflow_file_label(const Project& project, const fs::path& path) {
  if (path_starts_with(path, project.root)) return posix_path_text(path_rest(path, project.root));
  for (const fs::path& w : project.workflows) {
    const fs::path folder = project.root / w;
    if (!path_starts_with(path, folder)) continue;
    std::string label = w.native();
    while (label.size() > 1 && label.ends_with('/')) label.pop_back();
    label += '/';
    label += posix_path_text(path_rest(path, folder));
    return label;
  }
  return posix_path_text(path.filename());
}

Result<fs::path> find_workflow(std::string_view target, const Project& project, const fs::path& working_folder) {
  if (is_document_extension(target)) {
    const fs::path p = working_folder / fs::path(target);
    if (is_regular(p)) return normalize_path(p);
    return not_found("no workflow file " + std::string(target));
  }

  std::vector<fs::path> matches;
  std::optional<std::string> held;
  for (const fs::path& candidate : workflow_candidates(project)) {
    // Capped as every document is: a huge file beside the workflows is a file that cannot be read.
    auto bytes = read_regular_file(candidate, kMaxDocumentBytes);
    if (!bytes || !is_utf8(*bytes)) continue;
    if (bytes->find("workflow/v1") == std::string::npos) continue;
    auto value = load_yaml(*bytes, workflow_file_label(project, candidate));
    if (!value) {
      if (!held && bytes->find(target) != std::string::npos) held = yaml_error_text(value.error());
      continue;
    }
    const JsonValue* zu = value->find("zu");
    const JsonValue* id = value->find("id");
    if (zu && zu->is_text() && zu->as_text() == "workflow/v1" && id && id->is_text() && id->as_text() == target)
      matches.push_back(candidate);
  }

  if (matches.size() == 1) return std::move(matches.front());
  if (matches.size() > 1) {
    std::string message = "workflow id " + quote(target) + " is declared twice: ";
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (i) message += ", ";
      message += workflow_file_label(project, matches[i]);
    }
    return not_found(std::move(message));
  }
  if (held) return fail(ErrorClass::Document, std::move(*held));
  return not_found("no workflow with id " + quote(target) + " under " + posix_path_text(project.root.filename()));
}

namespace {

Result<LoadedTarget> load_builder(const PythonTarget& builder, Project project, const fs::path& working_folder,
                                  const BuilderArguments& arguments, NodeHostOps& host) {
  if (auto opened = host.set_project(project.root, project.sources); !opened)
    return fail(ErrorClass::Host, std::move(opened).error());

  const fs::path f = working_folder / fs::path(builder.file);
  if (!is_regular(f)) return not_found("no builder file " + builder.file);
  auto rel = project_relative_text(project.root, f);
  if (!rel) {
    const std::string name = posix_path_text(f.filename());
    return not_found((name.empty() ? builder.file : name) + " is outside the project");
  }

  auto answer = host.build(BuildRequest{*rel, builder.name, arguments, working_folder.string()});
  if (!answer) {
    HostFailure failure = std::move(answer).error();
    return fail(failure.data ? ErrorClass::Workflow : ErrorClass::Host, std::move(failure.message));
  }

  std::string label = *rel + ":" + builder.name;
  ZU_TRY(document, read_workflow_document(answer->document, label));

  const fs::path script = normalize_path(f);
  fs::path anchor = script;
  // The anchor names a file inside the project; one that names the root itself would put the takes
  // file beside the project, outside it.
  const fs::path declared(answer->takes_anchor);
  if (!declared.empty() && declared.is_relative()) {
    auto inside = project_relative_text(project.root, project.root / declared);
    if (inside && !inside->empty()) anchor = normalize_path(project.root / declared);
  }
  fs::path takes_folder = anchor.has_relative_path() ? anchor.parent_path() : project.root;

  LoadedWorkflow workflow{std::move(label), script, std::move(answer->document),
                          std::make_shared<const WorkflowDocument>(std::move(document))};
  return LoadedTarget{std::move(project), std::move(workflow), std::move(takes_folder)};
}

}  // namespace

Result<LoadedTarget> load_target(std::string_view target, const fs::path& working_folder,
                                 const BuilderArguments& arguments, NodeHostOps& host) {
  const auto builder = parse_python_target(target);
  const fs::path start = !builder && is_yaml_extension(target) ? working_folder / fs::path(target) : working_folder;
  ZU_TRY(project, read_project_file(start));
  if (builder) return load_builder(*builder, std::move(project), working_folder, arguments, host);

  ZU_TRY(path, find_workflow(target, project, working_folder));
  const std::string label = is_document_extension(target) ? std::string(target) : workflow_file_label(project, path);
  ZU_TRY(workflow, load_workflow_file(path, label, label));
  return LoadedTarget{std::move(project), std::move(workflow), std::nullopt};
}

}  // namespace zu::core
