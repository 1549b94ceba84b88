/*
 * Checks the route contract of a chat call and turns it into the terms its request is built from.
 * check_openrouter_contract runs the shared contract check, reads `pictures`, and passes the
 * contract object to read_request_policy, which in turn gives `provider` to read_provider. The
 * inner readers return only a detail text, and the entry point wraps it into the full refusal.
 * Unknown members are refused at each level instead of being ignored, so a misspelt setting cannot
 * go unnoticed.
 */
#include "providers/openrouter/contract.hpp"

#include <array>

namespace zu::providers {

namespace {
// Declared ahead because read_provider uses it before its definition.
bool is_provider_slug(std::string_view text);


using core::JsonObject;
using core::JsonValue;

// One part of a slug, between slashes: a lower-case letter or digit first, after which dots,
// underscores and hyphens may follow too. "a.b-1" passes, "-a" and "A" do not. The empty text has
// to be turned away before s[0] is read.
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

// Builds a new provider object instead of passing the contract's own through. require_parameters
// goes in first, and the checked members follow in a fixed order, whatever order the contract
// used: {"only": ["a"]} becomes {"require_parameters": true, "only": ["a"]}.
std::expected<JsonValue, std::string> read_provider(const JsonValue* provider) {
  JsonObject out;
  out.insert({"require_parameters", true});
  if (provider == nullptr || provider->is_null()) return out;
  if (!provider->is_object()) return std::unexpected(std::string("request_policy.provider is an object"));
  const JsonObject& object = provider->as_object();
  static constexpr std::array<std::string_view, 3> kMembers = {"only", "allow_fallbacks", "require_parameters"};
  if (const std::string* name = unknown_member(object, kMembers))
    return std::unexpected("request_policy.provider takes no member " + *name);
  // Absent, null and true all pass and change nothing, because the output already holds true.
  // False or a value of another type is refused.
  if (const JsonValue* require = provider->find("require_parameters");
      require != nullptr && !require->is_null() && !(require->is_bool() && require->as_bool()))
    return std::unexpected(std::string("request_policy.provider.require_parameters must be true"));
  if (const JsonValue* only = provider->find("only"); only != nullptr && !only->is_null()) {
    const std::string refusal = "request_policy.provider.only is a non-empty list of distinct provider slugs";
    if (!only->is_list() || only->as_list().empty()) return std::unexpected(refusal);
    const core::JsonList& slugs = only->as_list();
    // Each slug is compared with those before it, so a repeat is found at its second occurrence:
    // in ["a", "b", "a"] at i = 2 and j = 0. The earlier entries have already passed the text
    // test, which is what allows as_text on slugs[j].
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


// "^[a-z0-9][a-z0-9._-]*(?:/[a-z0-9][a-z0-9._-]*)*$"
bool is_provider_slug(std::string_view text) {
  // Checks one piece per round. For "a/b" the first round checks "a" and removes it with its
  // slash, and the second finds no slash and decides on "b". A leading, trailing or doubled slash
  // leaves an empty piece, which slug_segment refuses, and so does an empty text.
  for (;;) {
    std::size_t slash = text.find('/');
    if (!slug_segment(text.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    text.remove_prefix(slash + 1);
  }
}

// The policy of a contract that has none. Its provider object equals what read_provider returns
// for a missing `provider`, so both ways of leaving it out give the same request terms.
RequestPolicy default_request_policy() {
  JsonObject provider;
  provider.insert({"require_parameters", true});
  return RequestPolicy{std::nullopt, std::nullopt, std::move(provider)};
}

// The contract object's `request_policy`, or the refusal's detail.
std::expected<RequestPolicy, std::string> read_request_policy(const JsonObject& contract) {
  auto it = contract.find("request_policy");
  if (it == contract.end() || it->second.is_null()) return default_request_policy();
  const JsonValue& policy = it->second;
  if (!policy.is_object()) return std::unexpected(std::string("request_policy is an object"));
  static constexpr std::array<std::string_view, 3> kMembers = {"image_detail", "reasoning", "provider"};
  if (const std::string* name = unknown_member(policy.as_object(), kMembers))
    return std::unexpected("request_policy takes no member " + *name);

  RequestPolicy out;
  // Called even when the policy has no `provider`, since the required require_parameters entry
  // comes from there.
  auto provider = read_provider(policy.find("provider"));
  if (!provider) return std::unexpected(std::move(provider).error());
  out.provider = std::move(*provider);

  if (const JsonValue* reasoning = policy.find("reasoning"); reasoning != nullptr && !reasoning->is_null()) {
    if (!reasoning->is_object()) return std::unexpected(std::string("request_policy.reasoning is an object"));
    static constexpr std::array<std::string_view, 1> kReasoning = {"effort"};
    if (const std::string* name = unknown_member(reasoning->as_object(), kReasoning))
      return std::unexpected("request_policy.reasoning takes no member " + *name);
    static constexpr std::array<std::string_view, 7> kEfforts = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};
    // Leaving out `reasoning`, or setting it to null, leaves the effort unset, but a `reasoning`
    // object must name one: both {} and {"effort": null} are refused.
    const JsonValue* effort = reasoning->find("effort");
    if (effort == nullptr || !effort->is_text() || !one_of(effort->as_text(), kEfforts))
      return std::unexpected(
          std::string("request_policy.reasoning.effort is one of none, minimal, low, medium, high, xhigh, max"));
    out.effort = effort->as_text();
  }

  // An absent or null detail stays unset in the terms, which keeps it distinct from an explicit
  // "auto".
  if (const JsonValue* detail = policy.find("image_detail"); detail != nullptr && !detail->is_null()) {
    static constexpr std::array<std::string_view, 4> kDetails = {"auto", "low", "high", "original"};
    if (!detail->is_text() || !one_of(detail->as_text(), kDetails))
      return std::unexpected(std::string("request_policy.image_detail is one of auto, low, high, original"));
    out.image_detail = detail->as_text();
  }
  return out;
}
}  // namespace

std::expected<ChatRouteTerms, std::string> check_openrouter_contract(const runtime::CallInput& call,
                                                                    std::string_view capability,
                                                                    std::string_view adapter, bool pictures_allowed) {
  // Gives every refusal made after the shared check the same wording, with the detail text added
  // where there is one.
  auto refuse = [&](std::optional<std::string_view> detail = std::nullopt) {
    return std::unexpected(route_mismatch_error(call, capability, detail));
  };
  // Only the chat routes that send pictures read `pictures`; elsewhere it is an unknown member.
  auto checked = check_route_contract(
      call, {capability}, capability,
      {.adapter = adapter,
       .behavior_match = BehaviorMatch::IntegerOne,
       .only_known_members = true,
       .members = pictures_allowed ? std::initializer_list<std::string_view>{"request_policy", "pictures"}
                                   : std::initializer_list<std::string_view>{"request_policy"}});
  if (!checked) return std::unexpected(std::move(checked).error());
  const JsonObject& object = *checked;
  ChatRouteTerms terms;
  // "unchanged" is the one value accepted. Absent and null both leave pictures_unchanged false.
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
