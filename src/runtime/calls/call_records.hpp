#pragma once
// The small exact steps of a paid call between what crosses the call layer and what the store, the
// run's log and the node see: finishing an adapter's answer, keeping it as a call record that must
// read back, answering from a record or from another caller's outcome, the job record of a long job,
// the `call` event, and provider errors with their secrets removed.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "core/redact/redactor.hpp"
#include "runtime/budget/call_budget.hpp"
#include "runtime/calls/call_failure.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/calls/provider_adapter.hpp"
#include "runtime/calls/provider_answer.hpp"
#include "runtime/calls/provider_error.hpp"
#include "runtime/step_attempt/run_file_table.hpp"
#include "runtime/store/records/call_record.hpp"
#include "runtime/store/records/job_record.hpp"

namespace zu::runtime {

// One paid call as its records describe it.
struct PaidCallDescription {
  std::string key;
  std::string capability;
  CallRoute route;  // id and fingerprint
  core::JsonValue request;
  Take take;
};

// The take numbers joined by ".": [2, 1] reads 2.1.
std::string take_text(const Take& take);

// The data as a later run will read it from the record: its canonical text read back.
std::expected<core::JsonValue, std::string> record_answer_data(const core::JsonValue& data);

// The adapter's check, the data as recorded, then the answer check of `agent.turn` calls.
using AnswerDataCheck = std::function<std::expected<void, std::string>(const core::JsonValue& data)>;
std::expected<ProviderAnswer, std::string> finish_call_answer(const CallAdapter& adapter, const CallInput& input,
                                                              ProviderAnswer answer, const AnswerDataCheck& check);
std::expected<ProviderAnswer, std::string> finish_job_answer(const JobAdapter& adapter, const CallInput& input,
                                                             ProviderAnswer answer, const AnswerDataCheck& check);

// Stores the answer's files by content and saves its record; the store's text on failure.
std::expected<CallRecord, std::string> keep_call_record(const Store& store, const PaidCallDescription& call,
                                                        const ProviderAnswer& answer, std::optional<core::Usd> cost,
                                                        std::optional<core::JsonValue> usage);
// The record as a later run reads it: "a call record cannot be read back: ..." when it does not.
std::expected<CallRecord, std::string> check_call_record(const CallRecord& record);

struct RecordedAnswer {
  AnswerFiles files;
  core::JsonValue data;
};
// The stored answer's files described from the store and handed to the attempt.
std::expected<RecordedAnswer, std::string> answer_from_record(const Store& store, RunFileTable& run_files,
                                                              const CallRecord& record);

// Appends `call`; true when written or when there is no log.
bool append_call_event(const CallServices& services, std::string_view instance_id, std::string_view capability,
                       std::string_view route, std::string_view key, bool cached, std::optional<core::Usd> cost,
                       bool stand_in);

// Another caller's success, as this caller's own: its files handed to this attempt, cost 0, cached,
// and a `call` event for this instance.
CapabilityCallResult follower_outcome(const CallServices& services, RunFileTable& run_files,
                                      std::string_view instance_id, std::string_view capability,
                                      std::string_view route, const CapabilityCallResult& shared);

// Job records, each carrying the whole call description. The store error's text on failure.
std::expected<void, std::string> write_job_record(JobStoreOps& jobs, const PaidCallDescription& call, JobState state,
                                                  std::optional<core::JsonValue> handle);
std::expected<void, std::string> write_job_note(JobStoreOps& jobs, const PaidCallDescription& call, std::string note);
// Removes the record, then settles the hold as reported $0.
std::expected<void, std::string> drop_job_record(JobStoreOps& jobs, std::string_view key, CallBudget& budget,
                                                 const BudgetReservation& hold);

}  // namespace zu::runtime
