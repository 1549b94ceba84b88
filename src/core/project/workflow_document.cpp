/*
 * Turns a parsed JSON value into a typed workflow document, stopping at the first check that
 * fails. The file loader parses the YAML, runs the document reader over the result, and returns
 * both the raw value and the typed form. Checks that span the whole document come before the
 * member readers, so a member's own refusal appears only once those have passed.
 */
#include "core/project/workflow_document.hpp"

#include "core/documents/document_kind.hpp"
#include "core/documents/document_validation.hpp"
#include "core/inputs/input_schema.hpp"
#include "core/project/step_shapes.hpp"
#include "core/util/path_normalization.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core {

namespace {

// A map whose every value is plain data: no reserved marker objects.
Result<JsonObject> read_plain_mapping(std::string_view label, const JsonValue& doc, const char* key) {
  const FieldPath path(key);
  ZU_TRY(map, read_optional_mapping(label, doc.find(key), path));
  // Each entry is judged under its own path, so a refusal can point at the one bad entry instead
  // of the whole map.
  for (const auto& [name, value] : map) ZU_TRY_VOID(read_plain_value(label, value, path.member(name)));
  return map;
}

}  // namespace

Result<WorkflowDocument> read_workflow_document(const JsonValue& value, std::string_view label) {
  ZU_TRY_VOID(check_document_header(DocumentKind::Workflow, value, label));

  // Steps that are absent or not a mapping skip this check and are left to the later ones.
  if (const JsonValue* steps = value.find("steps"); steps && steps->is_object()) {
    std::vector<std::string> problems;
    check_step_shapes(*steps, "steps", problems);
    if (!problems.empty()) {
      std::string message(label);
      message += ": ";
      // Two problems `a` and `b` under label `f` give "f: a; b".
      for (std::size_t i = 0; i < problems.size(); ++i) {
        if (i) message += "; ";
        message += problems[i];
      }
      return fail(ErrorClass::Document, std::move(message));
    }
  }

  ZU_TRY_VOID(validate_document(DocumentKind::Workflow, value, label));
  if (!value.is_object()) return std::unexpected(field_error(label, "(document)", "expected a mapping"));

  WorkflowDocument doc;
  {
    const FieldPath path("inputs");
    ZU_TRY(inputs, read_optional_mapping(label, value.find("inputs"), path));
    for (const auto& [name, declaration] : inputs) {
      const std::string at = "inputs." + name;
      // The check is not given the label, so it is put in front here; only the message is carried
      // over, and the class becomes Document. An input named `region` is checked as
      // `inputs.region`.
      if (auto checked = check_input_defaults(declaration, at); !checked)
        return fail(ErrorClass::Document, std::string(label) + ": " + checked.error().message);
    }
    doc.inputs = std::move(inputs);
  }
  {
    // The order decides which refusal is seen: with faults in both `tables` and `outputs`, only
    // the one in `tables` is reported.
    ZU_TRY(tables, read_plain_mapping(label, value, "tables"));
    doc.tables = std::move(tables);
    ZU_TRY(let, read_plain_mapping(label, value, "let"));
    doc.let = std::move(let);
    ZU_TRY(outputs, read_plain_mapping(label, value, "outputs"));
    doc.outputs = std::move(outputs);
  }
  {
    const JsonValue* steps = value.find("steps");
    // The null test must come first, since `steps` is dereferenced below.
    if (!steps || !steps->is_object())
      return std::unexpected(field_error(label, "steps", "a workflow has at least one step"));
    ZU_TRY(map, read_step_map(label, *steps, "steps"));
    doc.steps = std::move(map);
  }
  {
    ZU_TRY(id, read_required_text(label, value.find("id"), "id"));
    doc.id = std::move(id);
    ZU_TRY(title, read_required_text(label, value.find("title"), "title"));
    doc.title = std::move(title);
    ZU_TRY(description, read_optional_text(label, value.find("description"), "description"));
    doc.description = std::move(description);
  }
  {
    ZU_TRY(budget, read_budget(label, value.find("budget"), "budget"));
    doc.budget = budget;
    ZU_TRY(assertions, read_assertions(label, value.find("assert"), "assert"));
    doc.assert_ = std::move(assertions);
  }
  {
    ZU_TRY(view, read_optional_text(label, value.find("view"), "view"));
    doc.view = std::move(view);
  }
  return doc;
}

Result<LoadedWorkflow> load_workflow_file(const std::filesystem::path& path, std::string_view source_label,
                                          std::string_view label) {
  ZU_TRY(value, read_yaml_file(path, source_label));
  ZU_TRY(document, read_workflow_document(value, source_label));
  // `value` is moved only here, after the reader has finished with it. Copies of the result share
  // one immutable document.
  return LoadedWorkflow{std::string(label), make_absolute(path), std::move(value),
                        std::make_shared<const WorkflowDocument>(std::move(document))};
}

}  // namespace zu::core
