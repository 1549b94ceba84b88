#pragma once
// The `run` params of a project node or of a built-in the node host runs: the instance lowered to
// what the protocol carries (params as plain JSON with their non-text files listed apart by pointer;
// a built-in's files all by pointer, since a built-in lays files out rather than reading prompts;
// inputs staged as file references into the store, the work folder, resources, tools, call bounds and
// the time limit). Every file handed over is entered in the attempt's `RunFileTable`; a value that
// cannot be handed refuses the whole request before anything is sent.

#include <expected>
#include <filesystem>
#include <string>

#include "core/value/value.hpp"
#include "runtime/executor/instance_context.hpp"
#include "runtime/protocol/file_ref.hpp"
#include "runtime/protocol/run_request.hpp"
#include "runtime/step_attempt/line_sink.hpp"
#include "runtime/step_attempt/run_file_table.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {

// Every file is staged with its facts (`store_file_with_facts`); a file whose facts cannot be made out
// is still handed, with one warning on `warnings`.
std::expected<RunParams, std::string> hand_values_to_node(const InstanceContext& context, const std::string& run_id,
                                                          const std::filesystem::path& work_dir, const Store& store,
                                                          RunFileTable& files, LineSink& warnings);

}  // namespace zu::runtime
