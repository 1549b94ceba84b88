/*
 * Reads and writes a Mark through one table, kMark, which the free functions and MarkCodec share,
 * so a mark on its own and a mark inside another record follow the same rules.
 */
#include "runtime/protocol/mark.hpp"

namespace zu::runtime {

using namespace core;

namespace {

// The texts stand in the order of MarkShape's enumerators, so a new shape needs its text at the
// matching place and the count raised from 3.
constexpr UnitEnum<MarkShape, 3> kShape{{"point", "points", "box"}};
using Pair = ArrayOf<F64Codec, 2>;

constexpr auto kMark = record_keeping<Mark, &Mark::other>(
    "struct Mark", RecordForm::ObjectOnly, optional_member<&Mark::shape>("shape", kShape),
    optional_member<&Mark::at>("at", Pair{}), optional_member<&Mark::points>("points", SeqOf<Pair>{}),
    optional_member<&Mark::box>("box", ArrayOf<F64Codec, 4>{}), optional_member<&Mark::closed>("closed", BoolCodec{}),
    optional_member<&Mark::label>("label", TextCodec{}), optional_member<&Mark::color>("color", TextCodec{}),
    optional_member<&Mark::tag>("tag", TextCodec{}));

}  // namespace

CheckResult MarkCodec::check(const JsonValue& v) const { return kMark.check(v); }
Mark MarkCodec::take(JsonValue& v) const { return kMark.take(v); }
WriteResult MarkCodec::put(const Mark& mark) const { return kMark.put(mark); }

ReadResult<Mark> mark_from_value(JsonValue value) { return read_with(kMark, std::move(value)); }

std::expected<JsonValue, std::string> mark_to_value(const Mark& mark) { return kMark.put(mark); }

}  // namespace zu::runtime
