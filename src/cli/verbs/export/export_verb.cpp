/*
 * Resolves the run and output folders, hands the copying to the RunExporter and reports its
 * answer. Success and refusal both come back as JSON documents: with args.json they are printed
 * whole, otherwise a few members are picked out into plain text.
 */
#include "cli/verbs/export/export_verb.hpp"

#include <fmt/format.h>

#include "cli/print/invoker.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/support/verb_support.hpp"

namespace zu::cli {

namespace {

std::string text_member(const core::JsonValue& doc, std::string_view name) {
  const core::JsonValue* v = doc.find(name);
  return v && v->is_text() ? v->as_text() : std::string();
}

// A missing or non-numeric member reads as 0, so the summary line can still be printed.
std::string count_member(const core::JsonValue& doc, std::string_view name) {
  const core::JsonValue* v = doc.find(name);
  return v && v->is_number() ? core::compact_json(*v) : std::string("0");
}

}  // namespace

VerbResult export_verb(const ExportArgs& args, const RunExporter& exporter) {
  ZU_TRY(here, working_directory());
  // Joining with an absolute path drops here: /w joined with /data/r1 is /data/r1, so relative and
  // absolute arguments both work.
  const std::filesystem::path run = here / args.run;
  const std::filesystem::path destination = here / args.out;
  auto outcome = exporter.export_run(run, destination, args.out, args.include_values, args.include_diagnostics);
  if (!outcome) {
    if (args.json) {
      print_json(outcome.error());
    } else {
      write_stderr(fmt::format("{}: {}: {}\n", program_name(current_invoker().value_or(Invoker::ZezuvUd)),
                               text_member(outcome.error(), "code"), text_member(outcome.error(), "message")));
    }
    return 2;
  }
  const core::JsonValue& result = *outcome;
  if (args.json) {
    print_json(result);
    return 0;
  }
  std::string out = fmt::format("Exported {} files ({} bytes) to {}\nManifest: {}\n", count_member(result, "files"),
                                count_member(result, "bytes"), text_member(result, "output"),
                                text_member(result, "manifest_sha256"));
  // The member may be absent, of another type or empty, and then no line is added.
  const core::JsonValue* omitted = result.find("omitted_artifacts");
  if (omitted && omitted->is_list() && !omitted->as_list().empty()) {
    out += fmt::format("Omitted {} recorded artifacts; see manifest.json\n", omitted->as_list().size());
  }
  write_stdout(out);
  return 0;
}

}  // namespace zu::cli
