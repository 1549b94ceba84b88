#pragma once
// The requests a running node sends the engine while its run is pending (capability, fact, annotate,
// prompt.render) and the progress notification, each params record naming its run first. The readers
// check shapes and JSON types only; names, paths, files and values are the serving code's to judge.

#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "core/record/codec.hpp"
#include "runtime/protocol/file_ref.hpp"
#include "runtime/protocol/mark.hpp"

namespace zu::runtime {

struct CapabilityParams {
  std::string run_id;
  std::string capability;
  core::JsonObject request;  // a file JSON value
  friend bool operator==(const CapabilityParams&, const CapabilityParams&) = default;
};

struct CapabilityResult {
  std::string key;
  bool cached = false;
  std::optional<core::Usd> cost;  // written as cost_usd in dollars, null when none
  core::OrderedMap<FileRef> files;
  core::JsonValue data;
};

struct FactParams {
  std::string run_id;
  std::string name;
  core::JsonValue value;  // null is a value
  friend bool operator==(const FactParams&, const FactParams&) = default;
};

struct AnnotateParams {
  std::string run_id;
  Mark mark;
  friend bool operator==(const AnnotateParams&, const AnnotateParams&) = default;
};

struct ProgressParams {
  std::string run_id;
  std::string text;
  std::optional<double> fraction;
  friend bool operator==(const ProgressParams&, const ProgressParams&) = default;
};

struct PromptRenderParams {
  std::string run_id;
  std::string path;
  core::JsonObject variables;  // a file JSON value
  friend bool operator==(const PromptRenderParams&, const PromptRenderParams&) = default;
};

core::ReadResult<CapabilityParams> capability_params_from_value(core::JsonValue value);
core::ReadResult<FactParams> fact_params_from_value(core::JsonValue value);
core::ReadResult<AnnotateParams> annotate_params_from_value(core::JsonValue value);
core::ReadResult<ProgressParams> progress_params_from_value(core::JsonValue value);
core::ReadResult<PromptRenderParams> prompt_render_params_from_value(core::JsonValue value);
core::JsonValue capability_result_to_value(const CapabilityResult& result);

}  // namespace zu::runtime
