#include "providers/setup/registrations.hpp"

// No provider's adapters are built yet: each registration stays empty until its module lands (and then
// moves there, beside its adapters), so every lookup yields nothing and the call layer says that no
// adapter serves the call.

namespace zu::providers {

void register_nq(ProviderRegistry&, const ProviderSetup&) {}
void register_openai(ProviderRegistry&, const ProviderSetup&) {}
void register_openrouter(ProviderRegistry&, const ProviderSetup&) {}
void register_fal(ProviderRegistry&, const ProviderSetup&) {}
void register_tripo(ProviderRegistry&, const ProviderSetup&) {}
void register_elevenlabs(ProviderRegistry&, const ProviderSetup&) {}
void register_codex(ProviderRegistry&, const ProviderSetup&) {}

}  // namespace zu::providers
