/*
 * Reads the JSON result of a run call into a RunResult. kOutputValue, one produced file, is the
 * building block: a port holds it alone, in a list or in a keyed collection, and kRunResult maps
 * port names to these shapes. read_run_result takes the value over and hands it to read_with with
 * the outermost record.
 */
#include "runtime/protocol/run_result.hpp"

namespace zu::runtime {

using namespace core;

namespace {

constexpr auto kWork = record<WorkOutput>(
    "struct variant OutputValue::Work", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&WorkOutput::work_path>("work_path", TextCodec{}), optional_member<&WorkOutput::kind>("kind", TextCodec{}));

constexpr auto kStored = record<StoredOutput>("struct variant OutputValue::File", RecordForm::ObjectOnly,
                                              UnknownMembers::Refuse,
                                              member<&StoredOutput::file>("file", FileRefCodec{}));

// At most one alternative can fit an object: each requires a member that the other, refusing
// unknown members, does not accept.
constexpr auto kOutputValue = untagged<OutputValue>("OutputValue", kWork, kStored);

constexpr auto kList = record<OutputList>("struct variant PortOutput::List", RecordForm::ObjectOnly,
                                          UnknownMembers::Refuse,
                                          member<&OutputList::list>("list", seq_of(kOutputValue)));

constexpr auto kCollection = record<OutputCollection>(
    "struct variant PortOutput::Collection", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&OutputCollection::collection>(
        "collection", seq_of(pair_of(TextCodec{}, kOutputValue))));

// The first alternative is itself a union, so a single file ends up two variants deep:
// {"work_path": "a.png"} becomes a PortOutput holding an OutputValue holding a WorkOutput.
constexpr auto kPortOutput = untagged<PortOutput>("PortOutput", kOutputValue, kList, kCollection);

// This record also has an array form, so the order outputs, facts, marks is part of the format and
// must not be rearranged.
constexpr auto kRunResult = record<RunResult>(
    "struct RunResult", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&RunResult::outputs>("outputs", map_of(nullable(kPortOutput))),
    optional_member<&RunResult::facts>("facts", ObjectCodec{}),
    optional_member<&RunResult::marks>("marks", SeqOf<MarkCodec>{}));

}  // namespace

ReadResult<RunResult> read_run_result(JsonValue value) { return read_with(kRunResult, std::move(value)); }

}  // namespace zu::runtime
