#pragma once
// How the engine stages a file already in the store for a node: the store's copy found by digest,
// its media facts read, the file entered in the step's file table, and the file reference the node
// receives. File puts, the values handed to a node, a node's paid-call answers and stand-in answers
// all stage files this way.

#include <expected>
#include <string>

#include "core/value/value.hpp"
#include "runtime/protocol/file_ref.hpp"
#include "runtime/step_attempt/line_sink.hpp"
#include "runtime/step_attempt/run_file_table.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {

// The reference, or the refusal text. Facts that cannot be made out give `bytes` and `kind` alone and
// one warning line on `warnings`. `table` may be null where no step attempt holds the file.
std::expected<FileRef, std::string> store_file_with_facts(const Store& store, const core::FileRef& file,
                                                          RunFileTable* table, LineSink& warnings);

}  // namespace zu::runtime
