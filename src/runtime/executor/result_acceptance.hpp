#pragma once
// Whether the engine takes a project node's answer to `run`: its ports against the type's declared
// outputs, every fact and mark the node reported, and every output file resolved and kept in the
// store. A refusal is one message with the facts a failed step keeps; a fault is the store's own.
// Also the facts a failed step keeps, and the explanation of an answer that is no `RunResult` at all.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/record/read_error.hpp"
#include "core/value/value.hpp"
#include "runtime/executor/instance_context.hpp"
#include "runtime/executor/step_outcome.hpp"
#include "runtime/protocol/mark.hpp"
#include "runtime/protocol/run_result.hpp"
#include "runtime/step_attempt/run_file_table.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {

struct AcceptedResult {
  core::ValueObject outputs;
  core::JsonObject facts;
};

struct AcceptFailure {
  enum class Kind : unsigned char { Refused, Fault };
  Kind kind = Kind::Refused;
  std::string message;
  core::JsonObject facts;
};

// Everything `accept_result` reads beside the answer.
struct AcceptInputs {
  const InstanceContext& context;
  core::JsonObject session_facts;
  std::vector<Mark> session_marks;
  std::filesystem::path work_dir;
  const Store& store;
  const RunFileTable& files;
};

std::expected<AcceptedResult, AcceptFailure> accept_result(AcceptInputs inputs, RunResult result);

// Enters the fact unless the engine refuses it (`cost_usd`, a reserved marker, 510 levels or more).
void check_fact_name(core::JsonObject& facts, const std::string& name, const core::JsonValue& value);
// The session's facts, then the members of `object`'s `facts` member when that is an object, each
// through check_fact_name.
core::JsonObject collect_failure_facts(const core::JsonObject& session_facts, const core::JsonValue* object);

// The first thing in the answer that breaks the shape of a RunResult, said in terms of ports, facts and
// marks; else the reader's error in the program's words.
std::string check_result_shape(const core::JsonValue& answer, const core::ReadError& error);
// None for a well-formed output value, else the message naming it by `path`.
std::optional<std::string> check_output_value(const std::string& path, const core::JsonValue& value);

}  // namespace zu::runtime
