#pragma once
// The provider side as the call layer names it: the answer an adapter gives, the input every exchange
// receives, the one-exchange and long-job adapters, the registry lookup, the stand-in answerer, and
// the few operations of the provider framework and of step execution that the call layer injects.
//
// For the lead: these stand in for the provider registry's own declarations until they land on main;
// fold them into those (the operation names are the registry's: `check_answer`, `billed_by_plan`,
// `known_secrets`) and keep the call layer's uses.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tsl/ordered_map.h>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "core/redact/redactor.hpp"
#include "core/routes/route.hpp"
#include "core/value/value.hpp"
#include "runtime/calls/provider_error.hpp"
#include "runtime/protocol/file_ref.hpp"
#include "runtime/protocol/stand_in.hpp"
#include "runtime/store/content_store.hpp"
#include "runtime/store/records/record_frame.hpp"

namespace zu::runtime {

struct ProviderOutput {
  std::string media_type;
  std::string bytes;
};

struct TokenUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::string> runtime;
  std::optional<std::string> agent_model;
};

struct ProviderAnswer {
  tsl::ordered_map<std::string, ProviderOutput> outputs;  // by port name
  core::JsonValue data;                                   // null when none
  std::optional<core::Usd> cost;                          // what the provider reported
  std::optional<TokenUsage> usage;
};

// An input file of a call: where the store keeps it.
struct CallInputFile {
  std::string digest;
  std::string kind;
  std::uint64_t size = 0;
  std::filesystem::path path;
};

// What every attempt, submission and collection of one call receives; built once per call and
// outliving every operation started with it.
struct CallInput {
  std::string key;
  std::string capability;
  std::string route;  // <model>@<provider>
  std::string route_fingerprint;
  core::JsonValue request;
  tsl::ordered_map<std::string, CallInputFile> files;  // by digest, in the request's order
  Take take;
};

template <class T>
using ProviderResult = std::expected<T, ProviderError>;

// Answers in one exchange. The operation sends nothing until awaited; destroying it unawaited, or
// cancelling it, abandons the exchange.
class CallAdapter {
 public:
  virtual ~CallAdapter() = default;
  virtual boost::asio::awaitable<ProviderResult<ProviderAnswer>> call(const CallInput& input) = 0;
  // Success leaves the answer as it is; an error text is what the caller reports.
  virtual std::expected<void, std::string> check_answer(const CallInput& input, const ProviderAnswer& answer) = 0;
  virtual bool billed_by_plan() const { return false; }
  virtual std::vector<core::SharedText> known_secrets() const { return {}; }
};

// Submits a long job, and collects it later, possibly in a later run. A job collect cannot finish now
// is a provider error; a `Failed` one that may not be retried means the job is over.
class JobAdapter {
 public:
  virtual ~JobAdapter() = default;
  virtual boost::asio::awaitable<ProviderResult<core::JsonValue>> submit(const CallInput& input) = 0;
  virtual boost::asio::awaitable<ProviderResult<ProviderAnswer>> collect(const CallInput& input,
                                                                         const core::JsonValue& handle) = 0;
  virtual std::expected<void, std::string> check_answer(const CallInput& input, const ProviderAnswer& answer) = 0;
  virtual bool billed_by_plan() const { return false; }
  virtual std::vector<core::SharedText> known_secrets() const { return {}; }
};

using RegistryEntry = std::variant<std::shared_ptr<CallAdapter>, std::shared_ptr<JobAdapter>>;

class ProviderRegistry {
 public:
  virtual ~ProviderRegistry() = default;
  // Exact, case-sensitive names.
  virtual std::optional<RegistryEntry> registry_get(std::string_view capability, std::string_view provider) const = 0;
  // The providers whose calls run on the user's own plan.
  virtual std::vector<std::string> own_plan_providers() const = 0;
  // Every secret of the registry, longest first: what each entry's `known_secrets` answers.
  virtual std::vector<core::SharedText> known_secrets() const = 0;
};

// What the stand-in answerer replies to one call.
struct StandInRefusedReply {
  std::string message;
};
struct StandInFailedReply {
  std::string message;
};
struct StandInEngineFailure {
  std::string text;
};
struct StandInStopped {};
using StandInReply =
    std::variant<StandInAnswer, StandInDecline, StandInRefusedReply, StandInFailedReply, StandInEngineFailure, StandInStopped>;

class StandInAnswerer {
 public:
  virtual ~StandInAnswerer() = default;
  // A stop of the run reaches the caller as the stopped reply.
  virtual boost::asio::awaitable<StandInReply> answer(StandInAnswerParams params) = 0;
};

// Operations of the provider framework the call layer uses.
class ProviderHooks {
 public:
  virtual ~ProviderHooks() = default;
  // The usage object a call record keeps for an answer's token usage.
  virtual core::JsonValue usage_cost(const TokenUsage& usage, bool billed_by_plan) const = 0;
  // For a known paid capability, the refusal of a request that breaks its rules; nothing otherwise.
  virtual std::optional<std::string> check_capability_request(std::string_view capability,
                                                              const core::JsonValue& request) const = 0;
  // A stand-in's answer as the answer a real call on the route would give, or why it is not one.
  virtual std::expected<ProviderAnswer, std::string> stand_in_output(const core::Route& route,
                                                                     std::string_view capability,
                                                                     const StandInAnswer& answer) const = 0;
};

// Operations of step execution the call layer uses.
class StepHooks {
 public:
  virtual ~StepHooks() = default;
  // A stored input file described with its media facts, as a stand-in receives it.
  virtual std::expected<FileRef, std::string> store_file_with_facts(const Store& store,
                                                                    const core::FileRef& file) const = 0;
  // Whether an answer's data reads as an agent's reply; the refusal text otherwise.
  virtual std::expected<void, std::string> parse_agent_reply(const core::JsonValue& data) const = 0;
};

}  // namespace zu::runtime
