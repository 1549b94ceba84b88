#pragma once
// A declared workflow step as expansion receives it: a node step (`uses`) or a group (`steps`), with
// its repeats, judging, takes, checks and limits. Values holding `${{ }}` stay as written.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "core/project/field_path.hpp"
#include "core/project/field_readers.hpp"

namespace zu::core {

struct Step;
// Steps by name in document order. Steps and maps are shared, read-only once read: the document, its
// groups and expansion hold the same records.
using StepMap = tsl::ordered_map<std::string, std::shared_ptr<const Step>>;
using SharedStepMap = std::shared_ptr<const StepMap>;

enum class KeepOrder : std::uint8_t { Lowest, Highest };

// How the takes are compared when the best one is kept.
struct KeepBest {
  std::string by;  // expression text
  KeepOrder order = KeepOrder::Lowest;
  friend bool operator==(const KeepBest&, const KeepBest&) = default;
};

// Every take counted, the first included: a count or an expression text.
using RegenerationMax = std::variant<std::uint32_t, std::string>;

enum class ThenKind : std::uint8_t { Fail, Continue, Skip, KeepBest };
// What happens when every take was rejected; `keep_best` is set exactly for KeepBest.
struct RegenerationThen {
  ThenKind kind = ThenKind::Fail;
  std::optional<KeepBest> keep_best;
  friend bool operator==(const RegenerationThen&, const RegenerationThen&) = default;
};

struct Regeneration {
  RegenerationMax max = std::uint32_t{0};
  RegenerationThen then;
  std::optional<std::string> until;  // on a group: whether the group is good after a take
  bool feedback = false;
  friend bool operator==(const Regeneration&, const Regeneration&) = default;
};

enum class OnRejectKind : std::uint8_t { Fail, Continue, Skip, Regenerate };
// What a judge's rejection does; `regeneration` is set exactly for Regenerate.
struct OnReject {
  OnRejectKind kind = OnRejectKind::Fail;
  std::optional<Regeneration> regeneration;
  friend bool operator==(const OnReject&, const OnReject&) = default;
};

enum class PickKind : std::uint8_t { Manual, FirstAccepted, Best };
// Which take downstream steps read; `best` is set exactly for Best.
struct Pick {
  PickKind kind = PickKind::Manual;
  std::optional<KeepBest> best;
  friend bool operator==(const Pick&, const Pick&) = default;
};

// A flag or a template text; recorded and otherwise ignored.
using StepView = std::variant<bool, std::string>;

struct Step {
  std::optional<std::string> uses;  // zu/<name>@<major>, ./<path>#<attr> or ./<path>.yaml
  SharedStepMap steps;              // the group's steps; null for a node step
  JsonObject with;
  std::optional<JsonValue> if_;
  std::vector<std::string> needs;
  std::optional<JsonValue> for_each;
  std::string as = "item";
  std::optional<std::string> key;
  std::optional<JsonValue> max;
  std::optional<JsonObject> matrix;
  std::optional<std::string> judges;
  OnReject on_reject;
  std::optional<Regeneration> regenerate;
  std::optional<std::uint32_t> takes;
  std::optional<Pick> pick;
  std::vector<Assertion> assert_;
  bool at = false;  // at: plan
  std::optional<Usd> budget;
  std::optional<std::uint32_t> concurrency;
  std::optional<std::string> route;
  std::vector<std::string> requires_;
  std::vector<std::string> independent_of;
  StepView view = false;
  std::optional<double> timeout;  // seconds
  std::optional<std::string> title;
  std::optional<std::string> description;
};

// The declarations of a mapping in member order; the caller makes sure `mapping` is an object.
Result<SharedStepMap> read_step_map(std::string_view label, const JsonValue& mapping, const FieldPath& path);
// One declaration at its own path (steps.draw); keys it does not know are ignored.
Result<Step> read_step(std::string_view label, const JsonValue& declaration, const FieldPath& path);

}  // namespace zu::core
