#pragma once
// A target on the command line turned into a loaded workflow: a builder function in a Python file
// (run through a node host), a document path, or a workflow id looked up among the project's files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/project/node_host_ops.hpp"
#include "core/project/project_file.hpp"
#include "core/project/workflow_document.hpp"

namespace zu::core {

struct LoadedTarget {
  Project project;  // the search project: the one that governs where the command was run
  LoadedWorkflow workflow;
  std::optional<std::filesystem::path> takes_folder;  // set exactly for a builder target
};

// Whether the last component's extension (after its last ".", not a leading one) is exactly yaml,
// yml or json.
bool is_document_extension(std::string_view text);

// The root's own workflow files, then those of every `workflows` folder and the folders below it,
// in order and without repeats.
std::vector<std::filesystem::path> workflow_candidates(const Project& project);

// How messages name a workflow file: its path below the root, else below the first `workflows`
// folder that holds it (the entry as written before it), else its file name.
std::string workflow_file_label(const Project& project, const std::filesystem::path& path);

// The file a document path or a workflow id names. Errors are class Workflow, or the YAML failure of
// a candidate that mentions the id when nothing matches.
Result<std::filesystem::path> find_workflow(std::string_view target, const Project& project,
                                            const std::filesystem::path& working_folder);

// Resolves and loads a target from the working folder. The host is asked only for a builder target.
Result<LoadedTarget> load_target(std::string_view target, const std::filesystem::path& working_folder,
                                 const BuilderArguments& arguments, NodeHostOps& host);

}  // namespace zu::core
