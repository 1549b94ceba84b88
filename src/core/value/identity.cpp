/*
 * Builds a small JSON document that says how a value is made and digests it, while gathering the
 * instance ids the value waits on. Arguments are searched for steps before conversion, because a
 * step is written as null and different steps would then share one digest.
 */
#include "core/value/identity.hpp"

namespace zu::core {
namespace {

JsonList converted(const std::vector<Value>& values) {
  JsonList out;
  out.reserve(values.size());
  // True writes a pending value as its own digest, so two different computations waiting on the
  // same instance stay distinct.
  for (const auto& v : values) out.push_back(value_to_json(v, true));
  return out;
}

bool any_step(const std::vector<Value>& values) {
  for (const auto& v : values) {
    if (value_has_step(v)) return true;
  }
  return false;
}

}  // namespace

std::expected<ValueIdentity, std::string> call_identity(std::string_view op, const std::vector<Value>& args) {
  if (any_step(args)) return std::unexpected(std::string(kStepHint));
  ValueIdentity identity;
  for (const auto& arg : args) collect_pending_ids(arg, identity.pending);
  JsonObject document;
  document.emplace("op", std::string(op));
  document.emplace("args", converted(args));
  identity.digest = digest_value(document);
  return identity;
}

ValueIdentity ref_identity(std::string_view id, std::optional<std::string_view> reference) {
  JsonObject document;
  // A reference replaces the id in the digest only: id a#2 with reference b digests {"ref": "b"}
  // yet still waits on a#2.
  document.emplace("ref", std::string(reference.value_or(id)));
  return {digest_value(document), PendingSet{std::string(id)}};
}

std::expected<ValueIdentity, std::string> derived_identity(const ValueIdentity& base, std::string_view op,
                                                           const std::vector<Value>& extra) {
  if (any_step(extra)) return std::unexpected(std::string(kStepHint));
  JsonObject document;
  document.emplace("op", std::string(op));
  document.emplace("of", base.digest);
  document.emplace("extra", converted(extra));
  // Pending extras shape the digest through their own digests but add nothing to what this waits on.
  return ValueIdentity{digest_value(document), base.pending};
}

}  // namespace zu::core
