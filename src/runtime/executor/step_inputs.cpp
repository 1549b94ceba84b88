/*
 * Puts the files a step is given, or those its engine body chose, into the content store. Both
 * storing entries list the files of their values and pass them one by one to store_one, which
 * reads nothing from the local copy when the digest is already stored. The first failure ends the
 * pass, and files stored before it are not taken back.
 */
#include "runtime/executor/step_inputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/error/error_record.hpp"
#include "runtime/store/step_output.hpp"
#include "runtime/store/store_sweep.hpp"

namespace zu::runtime {

namespace {

std::expected<void, EngineFailure> store_one(const Store& store, const core::FileRef& file, RunFileTable* table) {
  if (has_stored_file(store, file.digest, file.size)) {
    // The table entry points at the store's copy, not at the path the input came with.
    core::FileRef stored = file;
    auto path = digest_path(store, file.digest);
    if (path)
      stored.path = path->string();
    else
      stored.path.reset();
    if (table) table->insert_file_ref(std::move(stored));
    return {};
  }
  const std::string prefix = file.name + " is not in the store, and its file cannot be read: ";
  if (!file.path) return std::unexpected(EngineFailure{prefix + "it has no local copy", false});
  // Opened only to get a clear error text for an unreadable file. O_NONBLOCK keeps a FIFO without
  // a writer from blocking the open.
  int fd = ::open(file.path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(EngineFailure{prefix + core::io_error_text(std::error_code(errno, std::generic_category())), false});
  ::close(fd);
  auto placed = place_input_file(store, file);
  if (!placed) {
    const StoreError& error = placed.error();
    return std::unexpected(EngineFailure{error.message(), error.kind != StoreError::Kind::Message});
  }
  // The file may have been edited since its digest was taken, so what was placed is compared with
  // what was planned.
  if (placed->digest != file.digest) return std::unexpected(EngineFailure{file.name + " changed after the run was planned", false});
  if (table) table->insert_file_ref(std::move(*placed));
  return {};
}

}  // namespace

std::expected<void, EngineFailure> store_step_input_files(const Store& store, const InstanceContext& context,
                                                          RunFileTable* table) {
  // Only names declared by the node type are looked up: an extra entry in with is ignored, and
  // without a node type nothing is stored.
  std::vector<const core::FileRef*> files;
  auto collect = [&](const std::string& name) {
    auto it = context.with.find(name);
    if (it == context.with.end()) return;
    for (const core::FileRef* file : value_files(it->second)) files.push_back(file);
  };
  if (context.node_type) {
    for (const auto& [name, port] : context.node_type->inputs) collect(name);
    for (const auto& [name, schema] : context.node_type->params) collect(name);
  }
  for (const core::FileRef* file : files)
    if (auto stored = store_one(store, *file, table); !stored) return stored;
  return {};
}

std::expected<void, EngineFailure> store_value_files(const Store& store, const core::Value& value) {
  for (const core::FileRef* file : value_files(value))
    if (auto stored = store_one(store, *file, nullptr); !stored) return stored;
  return {};
}

void remove_work_folder(const std::filesystem::path& path) { (void)remove_tree_forced(path); }

}  // namespace zu::runtime
