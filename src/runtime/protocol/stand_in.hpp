#pragma once
// The stand-in messages: stand_in.load (a stand-in host loads the user's answering function) and
// stand_in.answer (one paid call, which the answerer answers with files and data or declines).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/record/codec.hpp"
#include "runtime/protocol/file_ref.hpp"

namespace zu::runtime {

struct StandInLoadParams {
  std::string path;
  std::string function;
};

struct StandInRoute {
  std::string id;           // <model>@<provider>
  std::string fingerprint;  // the route's digest
};

struct StandInInstance {
  std::string id;
  std::string path;
  std::string step;
};

struct StandInAnswerParams {
  std::string capability;
  StandInRoute route;
  core::JsonValue request;  // the canonical request, in its own order
  std::vector<std::uint32_t> take;
  std::string key;
  StandInInstance instance;
  core::OrderedMap<FileRef> files;  // digest to reference, in the order collected
};

struct StandInFileWire {
  std::string base64;  // decoded later, strictly
  std::optional<std::string> kind;
  friend bool operator==(const StandInFileWire&, const StandInFileWire&) = default;
};

struct StandInAnswer {
  core::OrderedMap<StandInFileWire> files;  // output name to file
  core::JsonValue data;
  friend bool operator==(const StandInAnswer&, const StandInAnswer&) = default;
};

struct StandInDecline {
  bool decline = true;
  friend bool operator==(const StandInDecline&, const StandInDecline&) = default;
};

using StandInAnswerResult = std::variant<StandInAnswer, StandInDecline>;

core::JsonValue stand_in_load_params_to_value(const StandInLoadParams& params);
core::JsonValue stand_in_answer_params_to_value(const StandInAnswerParams& params);
core::ReadResult<StandInAnswerResult> stand_in_answer_result_from_value(core::JsonValue value);

}  // namespace zu::runtime
