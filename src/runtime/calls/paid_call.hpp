#pragma once
// One paid call, from the moment routing has bound the route and computed the key until an answer or
// a failure goes back: a stored answer first (in every kind of run), a stand-in run's answerer, the
// refusals of calls the run may not pay for or no adapter serves, then the provider in one exchange
// with retries or as a long job. Every answer obtained is kept in the store before its hold is settled
// and before it is handed on, and is reported by one `call` event.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "runtime/calls/call_context.hpp"
#include "runtime/calls/call_failure.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/call_records.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/step_attempt/run_file_table.hpp"

namespace zu::runtime {

struct PaidCall {
  std::shared_ptr<const CallServices> services;
  std::shared_ptr<const StepCallContext> context;
  std::shared_ptr<StepCallTally> tally;
  std::shared_ptr<RunFileTable> run_files;
  std::string capability;
  StepRoute route;
  std::vector<core::FileRef> files;  // the request's input files, in order
  std::string key;
};

struct PaidAnswer {
  AnswerFiles files;
  core::JsonValue data;
  std::optional<core::Usd> cost;  // as recorded
  bool cached = false;
  std::optional<core::Usd> charged;  // what this call charged to the budget
};

using PaidCallResult = std::expected<PaidAnswer, CallFailure>;

boost::asio::awaitable<PaidCallResult> make_paid_call(PaidCall call, core::JsonValue request);

// The input every exchange of the call receives; an input file the store cannot name fails the call
// with the store's text.
std::expected<CallInput, CallFailure> call_input_of(const PaidCall& call, const core::JsonValue& request);

// Why a submission's outcome is unknown, with the `jobs --forget` that settles it: "{capability} on
// {route} (take {take}) was being submitted when a run stopped, ..." when no reason is known (a stop
// cut the submission short), else the provider's reason in place of the stop.
std::string unsettled_message(std::string_view capability, std::string_view route, std::string_view take,
                              std::string_view key, std::optional<std::string_view> reason = std::nullopt);

}  // namespace zu::runtime
