#pragma once
// A step instance prepared to run, read-only and shared by everything that runs or serves it: who it
// is, its evaluated with-values, the tables the plan resolved for it, the identity its result is
// stored under with the files it read, and the body that executes it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/builtins/engine_bodies.hpp"
#include "core/expand/graph.hpp"
#include "core/registry/node_registry.hpp"
#include "core/spec/node_spec.hpp"
#include "core/value/value.hpp"
#include "runtime/calls/call_context.hpp"
#include "runtime/store/records/result_record.hpp"

namespace zu::runtime {

// What executes a step.
struct StepBody {
  struct Capability {
    std::string capability;
  };
  struct Builtin {
    std::string uses;  // zu/<name>@<major>, run by a node host
  };
  struct Engine {
    core::EngineBody body;  // run by the engine itself
  };
  struct None {};
  struct Project {
    std::string module;  // relative to the project root
    std::string attribute;
  };
  std::variant<Capability, Builtin, Engine, None, Project> v;
};

struct InstanceContext {
  std::optional<double> timeout_s;
  std::string id;
  std::string path;
  std::string step;
  Take take;
  std::string uses;
  std::string type_identity;
  core::ValueObject with;
  NameTable<std::uint32_t> declared_calls;
  NameTable<StepRoute> routes;
  NameTable<std::optional<std::uint32_t>> concurrency;
  NameTable<std::filesystem::path> resources;              // declared resource to its resolved file
  NameTable<std::optional<std::filesystem::path>> tools;   // tool to its program; none when not found
  std::vector<StepBudget> budgets;  // its step's, then its groups', inward out
  std::optional<std::string> key;
  std::optional<std::string> result_identity;
  std::optional<std::string> take_anchor;
  std::optional<std::string> picked_digest;  // the digest the picked take must still produce
  StepBody body;
  ReadSet read_files;
  std::shared_ptr<const core::NodeSpec> node_type;
};

// What the run resolved for an instance beside its plan entry.
struct RunStepTables {
  std::optional<double> timeout_s;
  std::vector<StepBudget> budgets;
  NameTable<std::filesystem::path> resources;
  NameTable<std::optional<std::filesystem::path>> tools;
  NameTable<std::optional<std::uint32_t>> concurrency;
  std::optional<std::string> take_anchor;    // the run's takes entry of the instance's path
  std::optional<std::string> picked_digest;  // the picked result the take must still produce
};

// The context of a planned instance, or the refusal the instance fails with: it still waits on a
// value, or its type's body does not match its source.
std::expected<InstanceContext, std::string> prepare_step(const core::Instance& instance, RunStepTables tables);

// "<instance id> cannot run yet: it waits on <ids>" when a with-value still holds a pending value or
// a step handle; <ids> the sorted pending ids, or "a value no step produces".
std::optional<std::string> instance_not_ready(const std::string& id, const core::ValueObject& with);

// The body of a resolved type, or the refusal naming it by `uses`.
std::expected<StepBody, std::string> choose_step_body(const core::NodeType& type, std::string_view uses);

// The read files of a result record: "<with name>/<index>" to digest, as planning's probe forms them.
ReadSet instance_read_files(const core::ValueObject& with);

// What paid calls made for the instance carry; `stop` is the caller's handle.
StepCallContext call_context_for_instance(const InstanceContext& context, std::optional<StopSignal> stop);

}  // namespace zu::runtime
