#include "providers/setup/registrations.hpp"

// The registrations whose adapters are not built yet: each stays empty until its module lands (and then
// moves there, beside its adapters, as the others have), so a lookup yields nothing and the call layer
// says that no adapter serves the call.

namespace zu::providers {

void register_nq(ProviderRegistry&, const ProviderSetup&) {}

}  // namespace zu::providers
