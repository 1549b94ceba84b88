// Loads arbitrary bytes as YAML; whatever loads must be written back as YAML that loads to an equal value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/yaml/loader.hpp"
#include "core/yaml/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zu::core;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = load_yaml(text, "fuzz");
  if (!loaded) {
    if ((loaded.error().line == 0) != (loaded.error().column == 0) || loaded.error().message.empty())
      std::abort();
    return 0;
  }
  auto written = write_yaml(*loaded);
  if (!written) {
    // Escapes can make a loadable key longer than a key may be once written.
    if (written.error().code == "key_too_long") return 0;
    std::abort();
  }
  auto back = load_yaml(*written, "written");
  if (!back || !(*back == *loaded)) std::abort();
  auto again = write_yaml(*back);
  if (!again || *again != *written) std::abort();
  return 0;
}
