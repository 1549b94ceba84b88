#pragma once
// The input files of a step made sure of in the store before a node host or a provider is handed
// them by digest, and the work folder of a hosted attempt removed after it.

#include <expected>
#include <filesystem>

#include "runtime/executor/instance_context.hpp"
#include "runtime/executor/step_outcome.hpp"
#include "runtime/step_attempt/run_file_table.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {

// Every file of the declared inputs' values, then the declared params' values, in the store; each
// entered in `table` when one is given. The first refusal ends the pass: a plain message, or a fault
// of the store itself.
std::expected<void, EngineFailure> store_step_input_files(const Store& store, const InstanceContext& context,
                                                          RunFileTable* table);

// Every file of one value in the store: what the engine's own body chose (a project file bound as a
// workflow input included), so that the run folder can be given it.
std::expected<void, EngineFailure> store_value_files(const Store& store, const core::Value& value);

// Removes the folder and its tree without following a link, read-only entries included. Reports
// nothing: a failure leaves what remains for the store's sweep.
void remove_work_folder(const std::filesystem::path& path);

}  // namespace zu::runtime
