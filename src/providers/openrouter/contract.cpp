#include "providers/openrouter/contract.hpp"

#include <array>

namespace zu::providers {

namespace {

using core::JsonObject;
using core::JsonValue;

bool adapter_matches(const JsonValue& contract, std::string_view adapter) {
  const JsonValue* name = contract.find("adapter");
  return name == nullptr || name->is_null() || (name->is_text() && name->as_text() == adapter);
}

bool slug_segment(std::string_view s) {
  if (s.empty()) return false;
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!head(s[0])) return false;
  for (char c : s.substr(1))
    if (!head(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names)
    if (n == text) return true;
  return false;
}

// The first member whose name is not allowed.
template <std::size_t N>
const std::string* unknown_member(const JsonObject& object, const std::array<std::string_view, N>& allowed) {
  for (const auto& [name, value] : object)
    if (!one_of(name, allowed)) return &name;
  return nullptr;
}

std::expected<JsonValue, std::string> read_provider(const JsonValue* provider) {
  JsonObject out;
  out.insert({"require_parameters", true});
  if (provider == nullptr || provider->is_null()) return out;
  if (!provider->is_object()) return std::unexpected(std::string("request_policy.provider is an object"));
  const JsonObject& object = provider->as_object();
  static constexpr std::array<std::string_view, 3> kMembers = {"only", "allow_fallbacks", "require_parameters"};
  if (const std::string* name = unknown_member(object, kMembers))
    return std::unexpected("request_policy.provider takes no member " + *name);
  if (const JsonValue* require = provider->find("require_parameters");
      require != nullptr && !require->is_null() && !(require->is_bool() && require->as_bool()))
    return std::unexpected(std::string("request_policy.provider.require_parameters must be true"));
  if (const JsonValue* only = provider->find("only"); only != nullptr && !only->is_null()) {
    const std::string refusal = "request_policy.provider.only is a non-empty list of distinct provider slugs";
    if (!only->is_list() || only->as_list().empty()) return std::unexpected(refusal);
    const core::JsonList& slugs = only->as_list();
    for (std::size_t i = 0; i < slugs.size(); ++i) {
      if (!slugs[i].is_text() || !is_provider_slug(slugs[i].as_text())) return std::unexpected(refusal);
      for (std::size_t j = 0; j < i; ++j)
        if (slugs[j].as_text() == slugs[i].as_text()) return std::unexpected(refusal);
    }
    out.insert({"only", *only});
  }
  if (const JsonValue* fallbacks = provider->find("allow_fallbacks"); fallbacks != nullptr && !fallbacks->is_null()) {
    if (!fallbacks->is_bool())
      return std::unexpected(std::string("request_policy.provider.allow_fallbacks is true or false"));
    out.insert({"allow_fallbacks", fallbacks->as_bool()});
  }
  return out;
}

}  // namespace

bool is_provider_slug(std::string_view text) {
  for (;;) {
    std::size_t slash = text.find('/');
    if (!slug_segment(text.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    text.remove_prefix(slash + 1);
  }
}

bool contract_accepts_adapter_behavior(const JsonValue& contract, std::string_view adapter, const JsonValue& behavior) {
  if (contract.is_null()) return true;
  if (!contract.is_object() || !adapter_matches(contract, adapter)) return false;
  const JsonValue* value = contract.find("adapter_behavior");
  return value == nullptr || value->is_null() || *value == behavior;
}

bool contract_accepts_adapter(const JsonValue& contract, std::string_view adapter) {
  if (contract.is_null()) return true;
  if (!contract.is_object() || !adapter_matches(contract, adapter)) return false;
  const JsonValue* value = contract.find("adapter_behavior");
  return value == nullptr || value->is_null() || (value->is_number() && value->number_as_double() == 1.0);
}

std::string route_mismatch_error(const runtime::CallInput& call, std::string_view kind,
                                 std::optional<std::string_view> detail) {
  std::string message = runtime::route_id_text(call) + " is not a " + std::string(kind) + " route this adapter serves";
  if (detail) message.append(": ").append(*detail);
  return message;
}

RequestPolicy default_request_policy() {
  JsonObject provider;
  provider.insert({"require_parameters", true});
  return RequestPolicy{std::nullopt, std::nullopt, std::move(provider)};
}

std::expected<RequestPolicy, std::string> read_request_policy(const JsonObject& contract) {
  auto it = contract.find("request_policy");
  if (it == contract.end() || it->second.is_null()) return default_request_policy();
  const JsonValue& policy = it->second;
  if (!policy.is_object()) return std::unexpected(std::string("request_policy is an object"));
  static constexpr std::array<std::string_view, 3> kMembers = {"image_detail", "reasoning", "provider"};
  if (const std::string* name = unknown_member(policy.as_object(), kMembers))
    return std::unexpected("request_policy takes no member " + *name);

  RequestPolicy out;
  auto provider = read_provider(policy.find("provider"));
  if (!provider) return std::unexpected(std::move(provider).error());
  out.provider = std::move(*provider);

  if (const JsonValue* reasoning = policy.find("reasoning"); reasoning != nullptr && !reasoning->is_null()) {
    if (!reasoning->is_object()) return std::unexpected(std::string("request_policy.reasoning is an object"));
    static constexpr std::array<std::string_view, 1> kReasoning = {"effort"};
    if (const std::string* name = unknown_member(reasoning->as_object(), kReasoning))
      return std::unexpected("request_policy.reasoning takes no member " + *name);
    static constexpr std::array<std::string_view, 7> kEfforts = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};
    const JsonValue* effort = reasoning->find("effort");
    if (effort == nullptr || !effort->is_text() || !one_of(effort->as_text(), kEfforts))
      return std::unexpected(
          std::string("request_policy.reasoning.effort is one of none, minimal, low, medium, high, xhigh, max"));
    out.effort = effort->as_text();
  }

  if (const JsonValue* detail = policy.find("image_detail"); detail != nullptr && !detail->is_null()) {
    static constexpr std::array<std::string_view, 4> kDetails = {"auto", "low", "high", "original"};
    if (!detail->is_text() || !one_of(detail->as_text(), kDetails))
      return std::unexpected(std::string("request_policy.image_detail is one of auto, low, high, original"));
    out.image_detail = detail->as_text();
  }
  return out;
}

std::expected<ChatRouteTerms, std::string> check_openrouter_contract(const runtime::CallInput& call,
                                                                    std::string_view capability,
                                                                    std::string_view adapter, bool pictures_allowed) {
  auto refuse = [&](std::optional<std::string_view> detail = std::nullopt) {
    return std::unexpected(route_mismatch_error(call, capability, detail));
  };
  if (call.capability != capability) return refuse();
  static const JsonObject kEmpty;
  const JsonValue& contract = call.route.contract;
  if (!contract.is_null() && !contract.is_object()) return refuse();
  const JsonObject& object = contract.is_object() ? contract.as_object() : kEmpty;
  if (auto it = object.find("adapter"); it != object.end() && !it->second.is_null()) {
    if (!it->second.is_text() || it->second.as_text() != adapter) return refuse();
  }
  if (auto it = object.find("adapter_behavior"); it != object.end() && !it->second.is_null()) {
    if (!it->second.is_u64() || it->second.as_u64() != 1) return refuse();
  }
  for (const auto& [name, value] : object) {
    const bool known = name == "adapter" || name == "adapter_behavior" || name == "request_policy" ||
                       (pictures_allowed && name == "pictures");
    if (!known) return refuse("the contract takes no member " + name);
  }
  ChatRouteTerms terms;
  if (auto it = object.find("pictures"); it != object.end() && !it->second.is_null()) {
    if (!it->second.is_text() || it->second.as_text() != "unchanged") return refuse("pictures is \"unchanged\" or absent");
    terms.pictures_unchanged = true;
  }
  auto policy = read_request_policy(object);
  if (!policy) return refuse(policy.error());
  terms.policy = std::move(*policy);
  return terms;
}

}  // namespace zu::providers
