/*
 * Writes the params of a run call as JSON. Each constexpr record pairs the members of one struct
 * with a codec, and the small records are built first because later ones nest them, up to
 * kRunParams, which run_params_to_value drives. All members are declared with member and none with
 * optional_member, so a missing value has to travel through a nullable codec instead of being left
 * out.
 */
#include "runtime/protocol/run_request.hpp"

namespace zu::runtime {

using namespace core;

namespace {

constexpr auto kRunInstance = record<RunInstance>(
    "struct RunInstance", RecordForm::ObjectOnly, UnknownMembers::Refuse, member<&RunInstance::id>("id", TextCodec{}),
    member<&RunInstance::path>("path", TextCodec{}), member<&RunInstance::step>("step", TextCodec{}),
    member<&RunInstance::key>("key", nullable(TextCodec{})), member<&RunInstance::take>("take", SeqOf<U32Codec>{}));

constexpr auto kModuleBody = record<ModuleBody>("struct ModuleBody", RecordForm::ObjectOnly, UnknownMembers::Refuse,
                                                member<&ModuleBody::path>("path", TextCodec{}),
                                                member<&ModuleBody::attribute>("attribute", TextCodec{}));
constexpr auto kBuiltinBody = record<BuiltinBody>("struct BuiltinBody", RecordForm::ObjectOnly, UnknownMembers::Refuse,
                                                  member<&BuiltinBody::builtin>("builtin", TextCodec{}));
// The body carries no tag, so the member names alone tell the two kinds apart: path with
// attribute, or builtin.
constexpr auto kBody = untagged<RunBody>("RunBody", kModuleBody, kBuiltinBody);

constexpr auto kStagedList = record<StagedList>("struct StagedList", RecordForm::ObjectOnly, UnknownMembers::Refuse,
                                                member<&StagedList::list>("list", SeqOf<FileRefCodec>{}));
// Written as a sequence of key and file pairs, not as a map, to match the vector in
// StagedCollection, where order counts and a key may come twice.
constexpr auto kStagedCollection = record<StagedCollection>(
    "struct StagedCollection", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&StagedCollection::collection>("collection", seq_of(pair_of(TextCodec{}, FileRefCodec{}))));
// The alternatives stand in the same order as in the StagedInput variant; a single file is written
// as the bare reference, without a wrapping object.
constexpr auto kStaged = untagged<StagedInput>("StagedInput", FileRefCodec{}, kStagedList, kStagedCollection);

constexpr auto kRunParams = record<RunParams>(
    "struct RunParams", RecordForm::ObjectOnly, UnknownMembers::Refuse, member<&RunParams::run_id>("run_id", TextCodec{}),
    member<&RunParams::instance>("instance", kRunInstance), member<&RunParams::type>("type", TextCodec{}),
    member<&RunParams::body>("body", kBody), member<&RunParams::params>("params", ObjectCodec{}),
    member<&RunParams::param_files>("param_files", MapOf<FileRefCodec>{}),
    member<&RunParams::inputs>("inputs", map_of(kStaged)), member<&RunParams::work_dir>("work_dir", TextCodec{}),
    member<&RunParams::resources>("resources", MapOf<TextCodec>{}),
    member<&RunParams::tools>("tools", MapOf<Nullable<TextCodec>>{}),
    member<&RunParams::calls>("calls", MapOf<U64Codec>{}),
    member<&RunParams::timeout_s>("timeout_s", nullable(F64Codec{})));

}  // namespace

std::expected<JsonValue, std::string> run_params_to_value(const RunParams& p) {
  // The time limit is the one member that may have no JSON form.
  WriteResult written = kRunParams.put(p);
  // The prefix is fixed text, not taken from the failing member. A further member whose codec can
  // fail on writing would be reported under the time limit's name unless this changes too.
  if (!written) return std::unexpected("timeout_s: " + written.error());
  return written;
}

}  // namespace zu::runtime
