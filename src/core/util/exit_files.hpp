#pragma once
// The process-wide list of the program's own files that go when the process ends (after the verb, or
// on a forced exit), as the child groups do.

#include <filesystem>

namespace zu::core {

void remove_at_exit(std::filesystem::path path);
// Removes every listed file; later calls find the list empty. Never fails visibly.
void remove_exit_files();

}  // namespace zu::core
