/*
 * Turns a folder into a project: it makes the folder if needed, creates ve.veve if nothing has
 * that name, then reads the project back before reporting. A new file and an existing one pass
 * through the same checks, so success means that the project file was readable in both cases. The
 * outcome differs only in the created flag and the texts made from it.
 */
#include "cli/verbs/init/init_verb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "cli/print/invoker.hpp"
#include "cli/print/print.hpp"
#include "core/project/project_file.hpp"
#include "core/text/lossy_utf8.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

namespace {

// Has to run directly after the failed call, since another library call may change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes the whole text; the errno of the first failure, else none.
std::error_code write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text: if 40 of 100 bytes go out, the next round starts at
    // byte 40.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether this call made the file: created new, or found there.
core::Result<bool> create_project_file(const fs::path& file) {
  // O_EXCL makes the test for an existing name and the creation one step, so a file that appears
  // in between is not overwritten. A link with this name counts as existing too, even if it leads
  // nowhere.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(core::io_error_with_path("ve.veve", last_error()));
  }
  std::error_code failure = write_all(fd, kDefaultProjectFile);
  // A close can report a late write error, but an earlier failure is kept because it came first.
  if (::close(fd) != 0 && !failure && errno != EINTR) failure = last_error();
  if (failure) return std::unexpected(core::io_error_with_path("ve.veve", failure));
  return true;
}

}  // namespace

VerbResult init_verb(InitArgs args) {
  const std::string given = args.directory.value_or(".");
  const fs::path directory(given);

  std::error_code failure;
  fs::create_directories(directory, failure);
  if (failure) return std::unexpected(core::io_error_with_path("project directory", failure));

  const fs::path file = directory / "ve.veve";
  ZU_TRY(created, create_project_file(file));

  struct stat st {};
  // stat follows links, so a link to a regular file passes, while a folder or a dangling link
  // called ve.veve is refused here.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return core::fail(core::ErrorClass::Command, std::string(kNotAProjectFile));
  ZU_TRY_VOID(core::read_project_file(directory));

  if (args.json) {
    core::JsonObject result;
    result.insert_or_assign("kind", "zu-project-init-v1");
    result.insert_or_assign("created", created);
    // The folder holds the ve.veve just checked, so it is the root, shown as it was given.
    result.insert_or_assign("project_root", core::lossy_utf8(given));
    core::JsonList files;
    if (created) files.emplace_back("ve.veve");
    result.insert_or_assign("files_created", std::move(files));
    print_line(core::compact_json(core::JsonValue(std::move(result))));
  } else {
    print_line(created ? "Created ve.veve" : "Using existing ve.veve");
    std::string_view program = program_name(current_invoker().value_or(Invoker::ZezuvUd));
    print_line("Start the local service with " + std::string(program) + " start --background.");
  }
  return 0;
}

}  // namespace zu::cli
