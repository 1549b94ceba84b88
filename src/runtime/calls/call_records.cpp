/*
 * Carries a paid call's answer from the adapter to the records and back. An answer is finished
 * first, then its files are stored and a record naming them is saved; later that record is turned
 * back into files and data for a step attempt. Beside this path it saves and drops the job records
 * of long jobs and appends the `call` event. It keeps no state of its own: what it changes is the
 * store, the job records, the event log, the budget and the attempt's file table it is handed.
 * Failures come back as message text.
 */
#include "runtime/calls/call_records.hpp"

#include "runtime/calls/output_store.hpp"

#include <fmt/format.h>

namespace zu::runtime {

using core::JsonObject;
using core::JsonValue;

// One number stands without a dot, so [3] reads 3, and an empty take gives empty text.
std::string take_text(const Take& take) { return fmt::format("{}", fmt::join(take, ".")); }

// Writing and parsing again gives this run the same value a later run will parse, so the two
// cannot act on different data. Text that does not parse back is refused here, before anything is
// stored.
std::expected<JsonValue, std::string> record_answer_data(const JsonValue& data) {
  auto back = core::parse_json(core::canonical_json(data));
  if (!back) return std::unexpected("the answer's data cannot be recorded: " + back.error().message);
  return std::move(*back);
}

namespace {

// The shared tail of both finish functions, which differ only in the adapter type that made
// `checked`. The first failure ends it, and its text is passed on.
std::expected<ProviderAnswer, std::string> finish(std::expected<void, std::string> checked, ProviderAnswer answer,
                                                  const AnswerDataCheck& check) {
  if (!checked) return std::unexpected(std::move(checked).error());
  auto data = record_answer_data(answer.data);
  if (!data) return std::unexpected(std::move(data).error());
  // The data is replaced before `check` runs, so the check judges the value that will be recorded
  // and not the one the adapter built.
  answer.data = std::move(*data);
  // An empty function means the caller has no further check; calling it without this test would
  // throw.
  if (check)
    if (auto ok = check(answer.data); !ok) return std::unexpected(std::move(ok).error());
  return answer;
}

}  // namespace

std::expected<ProviderAnswer, std::string> finish_call_answer(const CallAdapter& adapter, const CallInput& input,
                                                              ProviderAnswer answer, const AnswerDataCheck& check) {
  // The check needs a statement of its own. Inside the call below, the order in which arguments
  // are evaluated is unspecified, so `answer` could be moved from before the adapter has looked at
  // it.
  auto checked = adapter.check_answer(input, answer);
  return finish(std::move(checked), std::move(answer), check);
}

std::expected<ProviderAnswer, std::string> finish_job_answer(const JobAdapter& adapter, const CallInput& input,
                                                             ProviderAnswer answer, const AnswerDataCheck& check) {
  // Checked before the move for the same reason as in finish_call_answer.
  auto checked = adapter.check_answer(input, answer);
  return finish(std::move(checked), std::move(answer), check);
}

// Expects an answer that has already been finished, since nothing here checks or normalises its
// data again.
std::expected<CallRecord, std::string> keep_call_record(const Store& store, const PaidCallDescription& call,
                                                        const ProviderAnswer& answer, std::optional<core::Usd> cost,
                                                        std::optional<JsonValue> usage) {
  CallRecord record;
  record.key = call.key;
  record.capability = call.capability;
  record.route = call.route;
  record.request = call.request;
  record.take = call.take;
  // Files go in before the record that names them. A failure part way returns before the save, so
  // no record is written that names an output the store did not take.
  for (const auto& [name, output] : answer.outputs) {
    auto stored = store_output(store, name, output);
    if (!stored) return std::unexpected(stored.error().message());
    record.files.insert({name, FileEntry{stored->digest, output.media_type, name, std::nullopt, stored->size}});
  }
  record.data = answer.data;
  // An unknown cost stays absent, which keeps it apart from a known cost of $0.
  record.cost_usd = cost;
  record.usage = std::move(usage);
  if (auto saved = save_call_record(store, record); !saved) return std::unexpected(saved.error().message());
  return record;
}

// Does the round trip in memory, through the record's writer, canonical text, the parser and the
// record's reader, without touching the store. The caller gets the record that was read back, not
// the one passed in.
std::expected<CallRecord, std::string> check_call_record(const CallRecord& record) {
  auto text = core::canonical_json(write_call_record(record));
  auto parsed = core::parse_json(text);
  if (!parsed) return std::unexpected("a call record cannot be read back: " + parsed.error().message);
  auto back = read_call_record(std::move(*parsed));
  if (!back) return std::unexpected("a call record cannot be read back: " + back.error());
  return std::move(*back);
}

std::expected<RecordedAnswer, std::string> answer_from_record(const Store& store, RunFileTable& run_files,
                                                              const CallRecord& record) {
  RecordedAnswer answer;
  // The first file that cannot be described ends the whole answer, though the files before it are
  // already in the attempt's table.
  for (const auto& [name, entry] : record.files) {
    auto described = describe_stored_file(store, entry);
    if (!described) return std::unexpected(described.error().message());
    // The table is given the description first, because the next step moves it into the answer.
    run_files.insert_file_ref(*described);
    answer.files.insert({name, std::move(*described)});
  }
  answer.data = record.data;
  return answer;
}

// False means only that a log exists and the append failed.
bool append_call_event(const CallServices& services, std::string_view instance_id, std::string_view capability,
                       std::string_view route, std::string_view key, bool cached, std::optional<core::Usd> cost,
                       bool stand_in) {
  if (!services.events) return true;
  JsonObject fields;
  fields.insert({"id", JsonValue(instance_id)});
  fields.insert({"capability", JsonValue(capability)});
  fields.insert({"route", JsonValue(route)});
  fields.insert({"call", JsonValue(key)});
  fields.insert({"cached", JsonValue(cached)});
  // The member is written even when the cost is unknown, as null, so a reader can tell that from
  // 0. `stand_in` differs: it appears only when true.
  fields.insert({"cost_usd", cost ? core::micros_to_value(*cost) : JsonValue(nullptr)});
  if (stand_in) fields.insert({"stand_in", JsonValue(true)});
  return services.events->append_run_event("call", fields).has_value();
}

// Files and data are copied, not moved, because other followers may be reading the same shared
// outcome. The append's result is discarded, so a follower still gets its answer when the event
// cannot be written.
CapabilityCallResult follower_outcome(const CallServices& services, RunFileTable& run_files,
                                      std::string_view instance_id, std::string_view capability,
                                      std::string_view route, const CapabilityCallResult& shared) {
  for (const auto& [_, file] : shared.files) run_files.insert_file_ref(file);
  (void)append_call_event(services, instance_id, capability, route, shared.key, true, core::Usd{0}, false);
  return CapabilityCallResult{core::Usd{0}, shared.key, shared.files, shared.data, true};
}

namespace {

// Leaves the handle and the note unset for the caller to fill. Nothing is read from an earlier
// record, so a handle or note that must last has to be passed again.
JobRecord job_record_of(const PaidCallDescription& call, JobState state) {
  JobRecord record;
  record.key = call.key;
  record.capability = call.capability;
  record.route = call.route;
  record.request = call.request;
  record.take = call.take;
  record.state = state;
  return record;
}

}  // namespace

std::expected<void, std::string> write_job_record(JobStoreOps& jobs, const PaidCallDescription& call, JobState state,
                                                  std::optional<JsonValue> handle) {
  JobRecord record = job_record_of(call, state);
  record.handle = std::move(handle);
  if (auto saved = jobs.save(record); !saved) return std::unexpected(saved.error().message());
  return {};
}

// A note is written with the state Submitting whatever state was saved before, and without a
// handle.
std::expected<void, std::string> write_job_note(JobStoreOps& jobs, const PaidCallDescription& call, std::string note) {
  JobRecord record = job_record_of(call, JobState::Submitting);
  record.note = std::move(note);
  if (auto saved = jobs.save(record); !saved) return std::unexpected(saved.error().message());
  return {};
}

std::expected<void, std::string> drop_job_record(JobStoreOps& jobs, std::string_view key, CallBudget& budget,
                                                 const BudgetReservation& hold) {
  auto removed = jobs.remove(key);
  // Settled before the removal's result is looked at, so a store error does not leave the hold
  // open.
  budget.settle(hold, true, core::Usd{0});
  if (!removed) return std::unexpected(removed.error().message());
  return {};
}

}  // namespace zu::runtime
