#pragma once
// An answer's output placed in the content store by its bytes: from memory, or hashed and copied from
// its spooled file, so a clip or a model is never read into memory whole.

#include <string_view>

#include "runtime/calls/provider_answer.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {

// The port names the output in messages ("the answer's video").
StoreResult<StoredFile> store_output(const Store& store, std::string_view port, const ProviderOutput& output);

}  // namespace zu::runtime
