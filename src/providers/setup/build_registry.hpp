#pragma once
// Building the provider registry once per engine: every provider module registers its adapters in
// the fixed order, then each entry is wrapped with the registry-wide secret list (every key, longest
// first), and the closers carry over; and the one assembly of the provider setup it is built over.

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/redact/redactor.hpp"
#include "core/util/environment.hpp"
#include "providers/codex/codex_adapter.hpp"
#include "providers/elevenlabs/elevenlabs_adapters.hpp"
#include "providers/fal/register_fal.hpp"
#include "providers/keys/provider_keys.hpp"
#include "providers/nq/register_nq.hpp"
#include "providers/openai/image_adapter.hpp"
#include "providers/openrouter/register_openrouter.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/transport/transport.hpp"
#include "providers/tripo/register_tripo.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

// The registration of each provider module's adapters, in the order the registry is built. Each
// registers whether or not its provider's key is present; a missing key is reported when the adapter
// is used.
using ProviderRegistration = void (*)(ProviderRegistry& registry, const ProviderSetup& setup);

inline constexpr auto kProviderRegistrations = std::to_array<ProviderRegistration>({
    register_nq, register_openai, register_openrouter, register_fal, register_tripo, register_elevenlabs, register_codex,
});

// The registrations given, in order, over one setup. Cannot fail.
std::shared_ptr<const ProviderRegistry> build_registry_with(const ProviderSetup& setup,
                                                           std::span<const ProviderRegistration> registrations);

inline std::shared_ptr<const ProviderRegistry> build_provider_registry(const ProviderSetup& setup) {
  return build_registry_with(setup, kProviderRegistrations);
}

// The registry a stand-in's answers are checked through: the full registry over an offline setup
// with the given keys, so answers pass each adapter's output check while nothing reaches the network.
std::shared_ptr<const ProviderRegistry> stand_in_registry(const ProviderKeys& keys);

// The registry's wrapper around a provider's adapter: every operation goes to the adapter unchanged,
// except `known_secrets`, which answers with the registry-wide secret list the wrapper holds.
class WrappedCallAdapter final : public runtime::CallAdapter {
 public:
  WrappedCallAdapter(std::shared_ptr<runtime::CallAdapter> inner, std::vector<core::SharedText> secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)) {}
  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) override;
  runtime::AnswerCheck check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const override {
    return inner_->check_answer(call, answer);
  }
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override {
    return inner_->route_refusal(call);
  }
  bool billed_by_plan() const override { return inner_->billed_by_plan(); }
  bool recognises_resends() const override { return inner_->recognises_resends(); }
  std::uint32_t renewals(const runtime::CallInput& call) const override { return inner_->renewals(call); }
  std::vector<core::SharedText> known_secrets() const override { return secrets_; }
  const std::shared_ptr<runtime::CallAdapter>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<runtime::CallAdapter> inner_;
  std::vector<core::SharedText> secrets_;
};

class WrappedJobAdapter final : public runtime::JobAdapter {
 public:
  WrappedJobAdapter(std::shared_ptr<runtime::JobAdapter> inner, std::vector<core::SharedText> secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)) {}
  boost::asio::awaitable<runtime::SubmitResult> submit(const runtime::CallInput& call) override;
  boost::asio::awaitable<runtime::CollectResult> collect(const runtime::CallInput& call,
                                                         const core::JsonValue& handle) override;
  runtime::AnswerCheck check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const override {
    return inner_->check_answer(call, answer);
  }
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override {
    return inner_->route_refusal(call);
  }
  bool billed_by_plan() const override { return inner_->billed_by_plan(); }
  std::vector<core::SharedText> known_secrets() const override { return secrets_; }
  const std::shared_ptr<runtime::JobAdapter>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<runtime::JobAdapter> inner_;
  std::vector<core::SharedText> secrets_;
};

// The entry's adapter in a wrapper of its kind holding its own copy of the secrets.
runtime::RegistryEntry wrap_entry(const runtime::RegistryEntry& entry, const std::vector<core::SharedText>& secrets);

// VELTO_ZU_NETWORK, trimmed, is "off" in any case: the transport's own switch, read the same way.
inline bool network_switched_off(const core::EnvironmentSource& environment) { return !network_enabled(environment); }

// The one assembly of the provider setup of an engine that may make paid calls: the Codex program
// located (or why it is not), the HTTP transport (or, with the network switched off, the transport
// that sends nothing), and the real clock, over the keys and base URLs read before. Fails with the
// transport's text when it cannot start (the engine words it "cannot start the provider transport:
// <text>"). `cache_folder` is where large downloads are spooled.
std::expected<ProviderSetup, std::string> assemble_provider_setup(KeyTable keys, BaseUrls base_urls, bool network_off,
                                                                  const core::EnvironmentSource& environment,
                                                                  std::filesystem::path cache_folder);

}  // namespace zu::providers
