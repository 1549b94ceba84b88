/*
 * Supplies the defaults an adapter inherits when it overrides nothing, and the entry functions,
 * which visit the variant and forward to the method both kinds declare, so callers need not know
 * which kind an entry holds.
 */
#include "runtime/calls/provider_adapter.hpp"

namespace zu::runtime {

// An empty result is success for std::expected, so an adapter without its own check accepts every
// answer.
AnswerCheck CallAdapter::check_answer(const CallInput&, const ProviderAnswer&) const { return {}; }
std::optional<std::string> CallAdapter::route_refusal(const CallInput&) const { return std::nullopt; }
bool CallAdapter::billed_by_plan() const { return false; }
bool CallAdapter::recognises_resends() const { return false; }
// Matches the default of recognises_resends: make_paid_call sets up renewals only when that
// returns true.
std::uint32_t CallAdapter::renewals(const CallInput&) const { return 0; }
std::vector<core::SharedText> CallAdapter::known_secrets() const { return {}; }

AnswerCheck JobAdapter::check_answer(const CallInput&, const ProviderAnswer&) const { return {}; }
std::optional<std::string> JobAdapter::route_refusal(const CallInput&) const { return std::nullopt; }
bool JobAdapter::billed_by_plan() const { return false; }
std::vector<core::SharedText> JobAdapter::known_secrets() const { return {}; }

AnswerCheck entry_check_answer(const RegistryEntry& entry, const CallInput& call, const ProviderAnswer& answer) {
  // The lambda is compiled for both kinds, so the method must keep the same signature in each. The
  // pointer is not tested: an entry must hold an adapter.
  return std::visit([&](const auto& adapter) { return adapter->check_answer(call, answer); }, entry.adapter);
}

std::optional<std::string> entry_route_refusal(const RegistryEntry& entry, const CallInput& call) {
  return std::visit([&](const auto& adapter) { return adapter->route_refusal(call); }, entry.adapter);
}

bool entry_billed_by_plan(const RegistryEntry& entry) {
  return std::visit([](const auto& adapter) { return adapter->billed_by_plan(); }, entry.adapter);
}

std::vector<core::SharedText> entry_known_secrets(const RegistryEntry& entry) {
  return std::visit([](const auto& adapter) { return adapter->known_secrets(); }, entry.adapter);
}

core::Redactor entry_redactor(const RegistryEntry& entry) { return core::Redactor(entry_known_secrets(entry)); }

}  // namespace zu::runtime
