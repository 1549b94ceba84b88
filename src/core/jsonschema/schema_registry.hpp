#pragma once
// Documents a schema may reference by URI besides itself (remote references, meta-schemas). The
// caller fills it; the validator never reaches the network.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json/json.hpp"

namespace zu::core {

class SchemaRegistry {
 public:
  // Registers a document under an absolute URI (a trailing empty fragment is dropped).
  void add(std::string_view uri, JsonValue document);
  // The document under that URI, or null.
  std::shared_ptr<const JsonValue> find(std::string_view uri) const;
  bool empty() const { return documents_.empty(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<const JsonValue>> documents_;
};

}  // namespace zu::core
