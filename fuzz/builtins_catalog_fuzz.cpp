// Catalog and vocabulary documents: the readers refuse or accept without fault, and an accepted catalog
// names each type once, by the reference its name and major make.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/builtins/catalog.hpp"
#include "core/builtins/vocabulary.hpp"

using namespace zu::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto catalog = catalog_from_text(text)) {
    std::set<std::string> seen;
    for (const auto& t : *catalog) {
      if (t.uses != "zu/" + t.name + "@" + std::to_string(t.major)) std::abort();
      if (!seen.insert(t.uses).second) std::abort();
      if ((t.body == BodyKind::Capability) != t.spec.capability.has_value()) std::abort();
    }
  }
  (void)read_vocabulary(text);
  return 0;
}
