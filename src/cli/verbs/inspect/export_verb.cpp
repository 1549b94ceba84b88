/*
 * Exports one run folder to a destination and reports what was written or why it was refused. Both
 * paths are taken relative to the current directory, and the viewer does the export with a
 * snapshot function supplied here. A refusal is printed here and becomes exit code 2, while an
 * unreadable current directory leaves earlier as an error.
 */
#include "cli/verbs/inspect/export_verb.hpp"

#include <fmt/format.h>

#include "cli/cli/command_table.hpp"
#include "cli/print/invoker.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/support/verb_support.hpp"
#include "runtime/observation/observation.hpp"
#include "viewer/export/run_export.hpp"

namespace zu::cli {

VerbResult export_verb(ExportArgs args) {
  ZU_TRY(cwd, working_directory());
  viewer::ExportRequest request;
  request.run_folder = cwd / args.run;
  request.destination = cwd / args.out;
  // Kept as typed beside the joined destination, so a relative argument is not lost.
  request.output = args.out;
  request.disclosure = {args.include_values, args.include_diagnostics};
  request.producer_version = std::string(kProgramVersion);
  auto snapshot = [](const std::filesystem::path& folder) { return runtime::snapshot_run(folder); };
  auto outcome = viewer::export_run_folder(request, snapshot);
  if (const auto* result = std::get_if<viewer::ExportResult>(&outcome)) {
    if (args.json) {
      print_json(viewer::export_result_to_value(*result));
    } else {
      print_line(fmt::format("Exported {} files ({} bytes) to {}", result->files, result->bytes, result->output));
      print_line(fmt::format("Manifest: {}", result->manifest_sha256));
      if (!result->omitted_artifacts.empty())
        print_line(fmt::format("Omitted {} recorded artifacts; see manifest.json", result->omitted_artifacts.size()));
    }
    return 0;
  }
  const auto& error = std::get<viewer::ExportError>(outcome);
  // With json a refusal is printed as a document like a result is, so a script can parse either;
  // otherwise it goes to stderr.
  if (args.json) {
    print_json(viewer::export_error_to_value(error));
  } else {
    write_stderr(fmt::format("{}: {}: {}\n", program_name(current_invoker().value_or(Invoker::ZezuvUd)), error.code,
                             error.message));
  }
  return 2;
}

}  // namespace zu::cli
