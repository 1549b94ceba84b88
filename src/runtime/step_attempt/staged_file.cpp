/*
 * Resolves a stored file's digest to a path, reads the facts of the file there and builds the
 * reference for the node. A step that fails returns before the table is touched.
 */
#include "runtime/step_attempt/staged_file.hpp"

#include "core/facts/facts.hpp"
#include "core/json/utf8.hpp"

namespace zu::runtime {

std::expected<FileRef, std::string> store_file_with_facts(const Store& store, const core::FileRef& file,
                                                          RunFileTable* table, LineSink& warnings) {
  auto path = digest_path(store, file.digest);
  if (!path) return std::unexpected(file.name + ": " + path.error().message());
  std::string path_text = path->native();
  if (!core::is_utf8(path_text))
    return std::unexpected("the store's copy of " + file.name + " is not at a UTF-8 path, which a node host cannot be handed");
  auto facts = core::output_facts(*path, file.kind);
  if (!facts)
    return std::unexpected("cannot read " + file.name + " from the store: " + facts.error().text);
  // A message here is no refusal: staging goes on with the reduced facts.
  if (facts->message)
    warnings.write_line("warning: " + file.name + ": its file facts cannot be read (" + *facts->message +
                        "); the body gets its size and kind only\n");
  if (table) {
    // The table's copy carries the store's path. When the digest was entered before, the table
    // keeps its first entry, while the returned reference still has this call's name and key.
    core::FileRef held = file;
    held.path = path_text;
    table->insert_file_ref(std::move(held));
  }
  return FileRef{file.digest, file.kind, file.size, file.name, file.key, std::move(path_text), std::move(facts->facts)};
}

}  // namespace zu::runtime
