#include "runtime/protocol/mark.hpp"

namespace zu::runtime {

using namespace core;

namespace {

constexpr UnitEnum<MarkShape, 3> kShape{{"point", "points", "box"}};
using Pair = ArrayOf<F64Codec, 2>;

constexpr auto kMark = record_keeping<Mark, &Mark::other>(
    "struct Mark", RecordForm::ObjectOnly, optional_member<&Mark::shape>("shape", kShape),
    optional_member<&Mark::at>("at", Pair{}), optional_member<&Mark::points>("points", SeqOf<Pair>{}),
    optional_member<&Mark::box>("box", ArrayOf<F64Codec, 4>{}), optional_member<&Mark::closed>("closed", BoolCodec{}),
    optional_member<&Mark::label>("label", TextCodec{}), optional_member<&Mark::color>("color", TextCodec{}),
    optional_member<&Mark::tag>("tag", TextCodec{}));

template <std::size_t N>
std::expected<JsonValue, std::string> numbers(const std::array<double, N>& xs) {
  JsonList out;
  out.reserve(N);
  for (double x : xs) {
    auto n = number_from_f64(x);
    if (!n) return std::unexpected(std::move(n).error().message);
    out.push_back(std::move(*n));
  }
  return JsonValue(std::move(out));
}

}  // namespace

CheckResult MarkCodec::check(const JsonValue& v) const { return kMark.check(v); }
Mark MarkCodec::take(JsonValue& v) const { return kMark.take(v); }

ReadResult<Mark> mark_from_value(JsonValue value) { return read_with(kMark, std::move(value)); }

std::expected<JsonValue, std::string> mark_to_value(const Mark& mark) {
  JsonObject out;
  out.reserve(8 + mark.other.size());
  if (mark.shape) out.emplace("shape", JsonValue(kShape.names[static_cast<std::size_t>(*mark.shape)]));
  if (mark.at) {
    auto at = numbers(*mark.at);
    if (!at) return std::unexpected(std::move(at).error());
    out.emplace("at", std::move(*at));
  }
  if (mark.points) {
    JsonList points;
    points.reserve(mark.points->size());
    for (const auto& pair : *mark.points) {
      auto p = numbers(pair);
      if (!p) return std::unexpected(std::move(p).error());
      points.push_back(std::move(*p));
    }
    out.emplace("points", JsonValue(std::move(points)));
  }
  if (mark.box) {
    auto box = numbers(*mark.box);
    if (!box) return std::unexpected(std::move(box).error());
    out.emplace("box", std::move(*box));
  }
  if (mark.closed) out.emplace("closed", JsonValue(*mark.closed));
  if (mark.label) out.emplace("label", JsonValue(*mark.label));
  if (mark.color) out.emplace("color", JsonValue(*mark.color));
  if (mark.tag) out.emplace("tag", JsonValue(*mark.tag));
  for (const auto& [name, value] : mark.other) out.emplace(name, value);
  return JsonValue(std::move(out));
}

}  // namespace zu::runtime
