#pragma once
// The project service's catalog records, their reader and their writer: one record per entry file, a
// JSON object (or array) tagged by "kind", decoded in two passes: the document and its tag, then the
// tagged variant by its declaration, which also writes it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::viewer {

struct CatalogWorkflow {
  std::string id;
  std::string source;
};

struct RunMetadata {
  std::string created_at;
  std::optional<CatalogWorkflow> workflow;
  std::optional<std::string> name;
};

struct RunRecord {
  std::string id;
  std::filesystem::path root;
  std::string identity;
  std::string title;
  std::optional<RunMetadata> metadata;
};

struct PlanRecord {
  std::string id;
  core::JsonValue graph;
  std::string title;
  std::optional<std::string> created_at;
};

using Record = std::variant<RunRecord, PlanRecord>;

// Faults of the document carry where the reader stood (line and column from 1); faults of the fields
// carry no position. No caller shows the text.
struct CatalogReadError {
  std::string message;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;
};

// The record as its file holds it: "kind" first, then the variant's members in their order, an optional
// member left out when it is none.
core::JsonValue catalog_record_value(const Record& record);
// A run's workflow as a record and an entry show it.
core::JsonValue catalog_workflow_value(const CatalogWorkflow& workflow);

// Takes the open file over (it is closed whatever the outcome) and reads it to its end.
std::expected<Record, CatalogReadError> read_catalog_record(core::UniqueFd file);
// The same over bytes already read.
std::expected<Record, CatalogReadError> decode_catalog_record(std::string_view bytes);

}  // namespace zu::viewer
