#pragma once
// A frame of an expansion: the plan-time evaluation scope of one level or one instance (the names its
// expressions see, its takes, its phase, where its sibling steps are declared). Frames are pushed as
// copies of other frames and never change afterwards; the parts they share are reference-counted.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expand/graph.hpp"
#include "core/project/step.hpp"
#include "core/project/workflow_document.hpp"
#include "core/value/instance_id.hpp"
#include "core/value/value.hpp"

namespace zu::core {

// The bindings recorded when a variable or the inputs are read, by name.
using NamedBindings = NameMap<std::vector<Binding>>;

struct FrameRecord {
  // Frame indices, held in four bytes: a repeat of many items makes two frames an item.
  std::optional<std::uint32_t> parent;      // the enclosing level
  std::optional<std::uint32_t> scope_link;  // the frame whose declared steps this frame sees
  std::string path_prefix;                // instance path of the enclosing level, repeat keys included
  std::string declared_prefix;            // the same without repeat keys
  std::shared_ptr<const ValueObject> variables;
  std::shared_ptr<const NamedBindings> variable_bindings;
  std::shared_ptr<const NamedBindings> variable_interface_bindings;
  std::vector<std::uint32_t> takes;                            // one per regenerating level
  // Judged step, judged take: set on the take frames of a judge, shared by the frames below them.
  std::shared_ptr<const std::pair<std::string, std::uint32_t>> judging;
  // Shared: every frame below a scope holds its id.
  std::shared_ptr<const std::string> display_scope;
  std::shared_ptr<const std::string>
      inputs_scope;  // the imported workflow's scope whose inputs `inputs` reads
  SharedStepMap level_steps;
  std::shared_ptr<const WorkflowDocument> workflow;
  std::shared_ptr<const ValueObject> inputs;
  std::shared_ptr<const NamedBindings> input_bindings;  // by input name
  std::uint32_t phase = 1;
  bool maybe = false;

  // The frame whose declared steps this one's expressions see.
  std::size_t level(std::size_t self) const { return scope_link ? *scope_link : self; }
  const Value* variable(std::string_view name) const;
  std::optional<std::string> display_scope_id() const {
    return display_scope ? std::optional<std::string>(*display_scope) : std::nullopt;
  }
};

// The key text in single quotes, each backslash and single quote behind a backslash.
std::string quote_key(std::string_view key);

}  // namespace zu::core
