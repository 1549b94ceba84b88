#pragma once
// A workflow file read as written: its name, inputs, constant tables, named expressions, budget,
// assertions, steps and outputs. Expressions stay texts; expansion gives them meaning.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "core/project/field_readers.hpp"
#include "core/project/step.hpp"

namespace zu::core {

struct WorkflowDocument {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  JsonObject inputs;  // the declarations as written, compiled to an input schema later
  JsonObject tables;
  JsonObject let;
  std::optional<Usd> budget;
  std::vector<Assertion> assert_;
  SharedStepMap steps;
  JsonObject outputs;
  std::optional<std::string> view;
};

// A workflow read from a file or produced by a builder.
struct LoadedWorkflow {
  std::string label;                          // how messages and listings name it
  std::filesystem::path path;                 // absolute: the file, or the builder's Python file
  JsonValue value;                            // the whole document as loaded
  std::shared_ptr<const WorkflowDocument> document;
};

// Reads a loaded document in the fixed order of checks: the kind header, the step shape rules (all
// their problems in one message), the carried schema, then the members. Every refusal begins with
// the label.
Result<WorkflowDocument> read_workflow_document(const JsonValue& value, std::string_view label);

// Loads and reads a file; `source_label` names it in messages, `label` is kept in the result.
Result<LoadedWorkflow> load_workflow_file(const std::filesystem::path& path, std::string_view source_label,
                                          std::string_view label);

}  // namespace zu::core
