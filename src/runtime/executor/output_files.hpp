#pragma once
// The files a project node returns, resolved and kept: a path inside the step's work folder, a file
// the run already holds by digest, or the annotations document the engine writes for its marks. A
// work file is opened by a walk from the work folder's descriptor that follows no link, both when it
// is checked and when it is stored, so what is stored is the file that was checked, whatever a process
// the node left behind swaps in meanwhile.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json.hpp"
#include "core/util/unique_fd.hpp"
#include "core/value/value.hpp"
#include "runtime/protocol/run_result.hpp"
#include "runtime/step_attempt/run_file_table.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {

// One file a port will produce: its name in the store's descriptions, its label in messages, its
// collection key, and what the node returned (none for the annotations document).
struct PendingOutputFile {
  std::string name;
  std::string label;
  std::optional<std::string> key;
  std::optional<OutputValue> value;
};

struct AcceptedOutputFile {
  struct WorkFile {
    std::filesystem::path canonical;  // every link resolved; lies strictly under the canonical work dir
    std::filesystem::path work_dir;   // the canonical work dir
    std::string work_path;            // as the node gave it, for messages
    std::string kind;
  };
  struct RunFile {
    std::string digest;
    std::string kind;
    std::uint64_t size = 0;
  };
  struct Annotations {};
  std::string name;
  std::string label;
  std::optional<std::string> key;
  std::variant<WorkFile, RunFile, Annotations> source;
};

// The refusal is "output <label> names a file this run was not handed", "output <label>: <work path>
// is not a file inside the work dir" or "output <label>: cannot read <work path>: <reason>".
std::expected<AcceptedOutputFile, std::string> accept_output_file(const std::filesystem::path& work_dir,
                                                                  const RunFileTable& files,
                                                                  const PendingOutputFile& pending);

// Keeps the file in the store and describes it under the pending file's name and key. `marks` are the
// step's marks written as JSON, for the annotations document.
StoreResult<core::Value> store_output_file(const AcceptedOutputFile& file, const core::JsonList& marks,
                                           const Store& store);

// Opens `canonical`, a path under `work_dir`, one component at a time from the work dir's descriptor
// without following a link (the file itself non-blocking, so a FIFO cannot hang), and checks that it
// is a regular file. ELOOP and ENOTDIR report a link met on the way.
std::expected<core::UniqueFd, std::error_code> open_work_file(const std::filesystem::path& work_dir,
                                                              const std::filesystem::path& canonical);

}  // namespace zu::runtime
