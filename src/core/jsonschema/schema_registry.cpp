/*
 * Keeps shared, immutable documents keyed by URI with everything from the first "#" cut off, on
 * insertion and lookup alike.
 */
#include "core/jsonschema/schema_registry.hpp"

#include "core/jsonschema/uri.hpp"

namespace zu::core {

void SchemaRegistry::add(std::string_view uri, JsonValue document) {
  auto key = uri::split_fragment(uri).first;
  // Adding under an existing key replaces the entry, while pointers already handed out keep the
  // earlier document alive.
  documents_[std::string(key)] = std::make_shared<const JsonValue>(std::move(document));
}

std::shared_ptr<const JsonValue> SchemaRegistry::find(std::string_view uri) const {
  auto it = documents_.find(std::string(uri::split_fragment(uri).first));
  return it == documents_.end() ? nullptr : it->second;
}

}  // namespace zu::core
