/*
 * Hands a parsed verb to the handler stored for its kind and returns that handler's result
 * unchanged. The kind picks both the handler and the record type read from the verb's arguments,
 * so kind and record must have been set together. An empty handler yields a Command error instead
 * of a call. The planning verbs share one handler and are told apart by a mode number.
 */
#include "cli/cli/dispatch.hpp"

#include <string>
#include <utility>

#include "cli/cli/command_table.hpp"

namespace zu::cli {

namespace {

// The verb's name on the command line.
std::string_view verb_name(VerbKind kind) { return verb_decls()[static_cast<std::size_t>(kind)].name; }

VerbResult not_available(VerbKind kind) {
  return core::fail(core::ErrorClass::Command,
                    "the " + std::string(verb_name(kind)) + " verb is not available in this build");
}

// Takes the verb by reference so its record can be moved into the handler; the record is spent
// afterwards. std::get throws if the verb holds another record type than the one asked for.
template <typename Record, typename Handler>
VerbResult call(VerbKind kind, const Handler& handler, Verb& verb) {
  // Calling an empty std::function would throw, so that case is answered first.
  if (!handler) return not_available(kind);
  return handler(std::move(std::get<Record>(verb.args)));
}

}  // namespace

VerbResult dispatch_verb(Verb verb, InputFlags input_flags, const VerbHandlers& h) {
  using K = VerbKind;
  const K kind = verb.kind;
  switch (kind) {
    case K::Init: return call<InitArgs>(kind, h.init, verb);
    case K::Start: return call<StartArgs>(kind, h.start, verb);
    case K::Status: return call<ServiceArgs>(kind, h.status, verb);
    case K::Stop: return call<ServiceArgs>(kind, h.stop, verb);
    case K::Logs: return call<LogsArgs>(kind, h.logs, verb);
    case K::Plan:
    case K::Expand:
    case K::Identity:
    case K::Price: {
      if (!h.planning) return not_available(kind);
      auto& args = std::get<PlanArgs>(verb.args);
      args.input_flags = std::move(input_flags);
      // The mode is the distance from Plan, so Plan, Expand, Identity and Price must stay adjacent
      // and in this order in VerbKind: Price is Plan + 3 and gives mode 3.
      return h.planning(static_cast<int>(kind) - static_cast<int>(K::Plan), std::move(args));
    }
    case K::Schema: return call<SchemaArgs>(kind, h.schema, verb);
    case K::Nodes: return call<NodesArgs>(kind, h.nodes, verb);
    case K::Doctor: return call<DoctorArgs>(kind, h.doctor, verb);
    case K::Lock: return call<LockArgs>(kind, h.lock, verb);
    case K::Run:
      // The flags must go in before call moves the record out.
      std::get<RunArgs>(verb.args).input_flags = std::move(input_flags);
      return call<RunArgs>(kind, h.run, verb);
    case K::Reroll: return call<RerollArgs>(kind, h.reroll, verb);
    case K::Pick: return call<PickArgs>(kind, h.pick, verb);
    case K::Takes: return call<TakesArgs>(kind, h.takes, verb);
    case K::Jobs: return call<JobsArgs>(kind, h.jobs, verb);
    case K::Project: return call<ProjectArgs>(kind, h.project, verb);
    case K::Observe: return call<ObserveArgs>(kind, h.observe, verb);
    case K::Export: return call<ExportArgs>(kind, h.export_, verb);
    case K::Inspect: return call<InspectArgs>(kind, h.inspect, verb);
    case K::Cancel: return call<CancelArgs>(kind, h.cancel, verb);
    case K::Runs: return call<RunsArgs>(kind, h.runs, verb);
    case K::Cache: return call<CacheArgs>(kind, h.cache_prune, verb);
    case K::View:
      std::get<ViewArgs>(verb.args).input_flags = std::move(input_flags);
      return call<ViewArgs>(kind, h.view, verb);
  }
  return not_available(kind);
}

}  // namespace zu::cli
