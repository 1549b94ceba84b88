#pragma once
// The verb handlers and the dispatch of a parsed verb to its handler.

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "cli/cli/args.hpp"
#include "core/error/error_record.hpp"

namespace zu::cli {

// What every verb handler returns: the exit status it chose, or an error printed after the program name.
using VerbResult = std::expected<std::uint8_t, core::ErrorRecord>;

// The handler of each verb. An empty handler answers that the verb is not available in this build.
struct VerbHandlers {
  std::function<VerbResult(InitArgs)> init;
  std::function<VerbResult(StartArgs)> start;
  std::function<VerbResult(ServiceArgs)> status;
  std::function<VerbResult(ServiceArgs)> stop;
  std::function<VerbResult(LogsArgs)> logs;
  // mode 0 plan, 1 expand, 2 identity, 3 price
  std::function<VerbResult(int, PlanArgs)> planning;
  std::function<VerbResult(SchemaArgs)> schema;
  std::function<VerbResult(NodesArgs)> nodes;
  std::function<VerbResult(DoctorArgs)> doctor;
  std::function<VerbResult(LockArgs)> lock;
  std::function<VerbResult(RunArgs)> run;
  std::function<VerbResult(RerollArgs)> reroll;
  std::function<VerbResult(PickArgs)> pick;
  std::function<VerbResult(TakesArgs)> takes;
  std::function<VerbResult(JobsArgs)> jobs;
  std::function<VerbResult(ProjectArgs)> project;
  std::function<VerbResult(ObserveArgs)> observe;
  std::function<VerbResult(ExportArgs)> export_;
  std::function<VerbResult(InspectArgs)> inspect;
  std::function<VerbResult(CancelArgs)> cancel;
  std::function<VerbResult(RunsArgs)> runs;
  std::function<VerbResult(CacheArgs)> cache_prune;
  std::function<VerbResult(ViewArgs)> view;
};

// Moves the input flags into the records of run, the planning verbs and view (they are empty for every
// other verb) and calls the verb's handler.
VerbResult dispatch_verb(Verb verb, InputFlags input_flags, const VerbHandlers& handlers);

}  // namespace zu::cli
