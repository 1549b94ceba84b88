/*
 * Finds the input declaration that a `$ref` text names in another workflow file. The text is split
 * at its first "#": the file part must stay under the home folder and is read as YAML, and the
 * pointer part is walked down from the document's root. HomeRefResolver keeps the home folder once
 * found, but a failed search is not kept, so the next reference searches again.
 */
#include "core/inputs/input_ref.hpp"

#include <fmt/format.h>

#include "core/util/path_normalization.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

std::unexpected<ErrorRecord> names_nothing(std::string_view reference) {
  return fail(ErrorClass::Input, fmt::format("$ref {} names nothing", reference));
}

std::unexpected<ErrorRecord> outside(std::string_view reference, std::string_view file) {
  return fail(ErrorClass::Input, fmt::format("$ref {}: {} is outside the project", reference, file));
}

}  // namespace

Result<JsonValue> resolve_input_ref(const fs::path& home, std::string_view reference) {
  const std::size_t hash = reference.find('#');
  if (hash == std::string_view::npos) return names_nothing(reference);
  const std::string_view file = reference.substr(0, hash);
  const std::string_view pointer = reference.substr(hash + 1);
  if (file.empty() || !pointer.starts_with('/')) return names_nothing(reference);
  if (file.starts_with('/')) return outside(reference, file);

  std::error_code ec;
  fs::path root = fs::canonical(home, ec);
  if (ec) root = home;
  // Normalized before the comparison so that ".." counts: under /p, "sub/../x" becomes /p/x and is
  // accepted, while "../x" becomes /x and is refused.
  const fs::path target = normalize_lexically(root / fs::path(file));
  if (!path_starts_with(target, root)) return outside(reference, file);
  // A link inside the home folder must not lead the read out of it.
  if (fs::path real = fs::canonical(target, ec); !ec && !path_starts_with(real, root)) return outside(reference, file);

  ZU_TRY(document, read_yaml_file(target, file));

  const JsonValue* node = &document;
  std::string_view rest = pointer;
  // "/inputs/city" yields an empty segment, then "inputs", then "city". A pointer of just "/" has
  // no other segment and names the whole document.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty()) continue;
    node = node->find(segment);
    if (!node) return names_nothing(reference);
  }

  // Checked here because check_input_defaults does not follow references; the error is put under
  // the file that holds the default.
  if (auto checked = check_input_defaults(*node, fmt::format("$ref {}", reference)); !checked)
    return std::unexpected(prefix_error(file, checked.error().message));
  return *node;
}

Result<JsonValue> HomeRefResolver::resolve(std::string_view reference) {
  if (!home_) {
    ZU_TRY(home, find_home_());
    home_ = std::move(home);
  }
  return resolve_input_ref(*home_, reference);
}

}  // namespace zu::core
