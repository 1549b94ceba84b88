/*
 * Picks the storing path by where the output's content lives, handing a spooled file over as a
 * descriptor.
 */
#include "runtime/calls/output_store.hpp"

#include <fmt/format.h>

namespace zu::runtime {

StoreResult<StoredFile> store_output(const Store& store, std::string_view port,
                                     const ProviderOutput& output) {
  if (const std::string* bytes = output.in_memory()) return store_bytes(store, *bytes);
  const auto& spooled = std::get<std::shared_ptr<const SpooledFile>>(output.content);
  // A null spooled file is stored as empty content instead of being dereferenced.
  if (!spooled) return store_bytes(store, {});
  return store_descriptor(store, spooled->fd(), fmt::format("the answer's {}", port));
}

}  // namespace zu::runtime
