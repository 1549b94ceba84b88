#pragma once
// A hand-made workflow of `zu/select@1` steps for driving runs without a project: each step picks its
// own value, or its upstream's once that finished (so a chain waits on its predecessor); a step whose
// upstream failed is blocked. Prepared for the engine's own body. No test framework here: the crash
// helper uses it too.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/builtins/catalog.hpp"
#include "core/expand/graph.hpp"
#include "runtime/executor/instance_context.hpp"

namespace zu::testing {

namespace rt = zu::runtime;

struct StepDef {
  std::string id;
  std::string value;
  std::string from;
};

inline std::shared_ptr<const core::NodeType> select_type() {
  static std::shared_ptr<const core::NodeType> type = [] {
    const core::BuiltinType* builtin = core::find_builtin_type("select", 1);
    auto t = std::make_shared<core::NodeType>();
    t->uses = "zu/select@1";
    t->identity = "zu/select@1.1";
    t->origin = core::BuiltinOrigin{"select", 1};
    t->body = builtin->body;
    t->spec = std::make_shared<core::NodeSpec>(builtin->spec);
    return t;
  }();
  return type;
}

inline std::expected<std::shared_ptr<const rt::InstanceContext>, std::string> prepare_select(
    const core::Instance& instance) {
  if (auto waiting = rt::instance_not_ready(instance.id, instance.with)) return std::unexpected(*waiting);
  auto c = std::make_shared<rt::InstanceContext>();
  c->id = instance.id;
  c->path = instance.path;
  c->step = instance.step;
  c->take = instance.take;
  c->uses = instance.uses;
  c->type_identity = instance.node_type->identity;
  c->with = instance.with;
  c->node_type = instance.node_type->spec;
  c->body = *rt::choose_step_body(*instance.node_type, instance.uses);
  return c;
}

inline core::Result<core::ExpandedGraph> expand_select_chain(const std::vector<StepDef>& steps,
                                                           const std::string& identity_salt,
                                                           const core::KnownResults& results) {
  core::ExpandedGraph graph;
  std::optional<core::Value> last;
  for (const StepDef& def : steps) {
    core::Instance i;
    i.id = def.id + "#1";
    i.path = def.id;
    i.step = def.id;
    i.take = {1};
    i.uses = "zu/select@1";
    i.node_type = select_type();
    core::Value candidate = def.value;
    if (!def.from.empty()) {
      std::string upstream = def.from + "#1";
      auto known = results.find(upstream);
      // As expansion records it: the read set holds known results only; a pending value names what
      // it waits on itself.
      if (known != results.end() && known->second.outputs.contains("value")) {
        candidate = known->second.outputs.at("value");
        i.read_set.insert(upstream);
      } else if (known != results.end() && known->second.failed()) {
        i.state = core::InstanceState::Blocked;  // what it reads failed
        candidate = core::Value::failed("upstream failed");
        i.read_set.insert(upstream);
      } else {
        core::ValueIdentity pending;
        pending.digest = std::string(64, 'a');
        pending.pending.insert(upstream);
        candidate = core::Value::pending(std::move(pending));
      }
    }
    if (!candidate.is_pending()) i.identity = "id-" + def.id + identity_salt;
    core::ValueList first_of{candidate};
    i.with.insert_or_assign("first_of", core::Value(std::move(first_of)));
    last = results.contains(i.id) && results.at(i.id).outputs.contains("value") ? results.at(i.id).outputs.at("value")
                                                                               : candidate;
    graph.instances.insert_or_assign(i.id, std::move(i));
  }
  if (last) graph.outputs.insert_or_assign("out", *last);
  return graph;
}

}  // namespace zu::testing
