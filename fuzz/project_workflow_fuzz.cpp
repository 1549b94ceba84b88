// Reads arbitrary bytes as a workflow file: every refusal names the file first, and a document that
// is read has a node type or a group in every step, never both.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/project/workflow_document.hpp"
#include "core/yaml/loader.hpp"

namespace {

using namespace zu::core;

void check_steps(const StepMap& steps) {
  for (const auto& [name, step] : steps) {
    if (step->uses.has_value() == (step->steps != nullptr)) std::abort();
    if (step->steps) check_steps(*step->steps);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = load_yaml(text, "fuzz.yaml");
  if (!loaded) return 0;
  auto doc = read_workflow_document(*loaded, "fuzz.yaml");
  if (!doc) {
    if (!doc.error().message.starts_with("fuzz.yaml: ")) std::abort();
    return 0;
  }
  if (!doc->steps || doc->steps->empty()) std::abort();
  check_steps(*doc->steps);
  return 0;
}
