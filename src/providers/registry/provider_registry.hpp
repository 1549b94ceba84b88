#pragma once
// The registry of capability adapters: an entry per (capability, provider) pair, in the order of first
// registration, and the shared resources to close when a run ends. It is filled once while it is
// built, then shared read-only (`shared_ptr<const>`), so lookups take no lock; and whether it serves a
// route.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tsl/ordered_map.h>

#include "core/redact/redactor.hpp"
#include "core/routes/route.hpp"
#include "runtime/calls/adapter_registry.hpp"

namespace zu::providers {

// A shared resource of the registry that must be closed when a run ends (the Codex child process).
class ProviderCloser {
 public:
  virtual ~ProviderCloser() = default;
  // True when the resource closed cleanly.
  virtual boost::asio::awaitable<bool> close() = 0;
};

// A (capability, provider) pair; both names compare byte for byte.
struct RegistryKey {
  std::string capability;
  std::string provider;
};

struct RegistryKeyView {
  std::string_view capability;
  std::string_view provider;
};

struct RegistryKeyHash {
  using is_transparent = void;
  std::size_t operator()(const RegistryKey& key) const noexcept { return (*this)(RegistryKeyView{key.capability, key.provider}); }
  std::size_t operator()(RegistryKeyView key) const noexcept;
};

struct RegistryKeyEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return std::string_view(a.capability) == std::string_view(b.capability) &&
           std::string_view(a.provider) == std::string_view(b.provider);
  }
};

using RegistryEntries =
    tsl::ordered_map<RegistryKey, runtime::RegistryEntry, RegistryKeyHash, RegistryKeyEqual,
                     std::allocator<std::pair<RegistryKey, runtime::RegistryEntry>>,
                     std::vector<std::pair<RegistryKey, runtime::RegistryEntry>>>;

class ProviderRegistry final : public runtime::AdapterRegistry {
 public:
  const runtime::RegistryEntry* get(std::string_view capability, std::string_view provider) const override;
  std::vector<std::string> own_plan_providers() const override;
  const core::Redactor& redactor() const override { return redactor_; }
  boost::asio::awaitable<bool> close() const override;

  const RegistryEntries& entries() const noexcept { return entries_; }
  const std::vector<std::shared_ptr<ProviderCloser>>& closers() const noexcept { return closers_; }

  // Copies both names; a pair already present takes the new entry where it stands, and the old one is
  // released.
  void register_adapter(std::string_view capability, std::string_view provider, runtime::RegistryEntry entry);
  void add_closer(std::shared_ptr<ProviderCloser> closer) { closers_.push_back(std::move(closer)); }
  void set_redactor(core::Redactor redactor) { redactor_ = std::move(redactor); }

 private:
  RegistryEntries entries_;
  std::vector<std::shared_ptr<ProviderCloser>> closers_;
  core::Redactor redactor_;
};

// No entries, no closers, no secrets: the registry of an engine that makes no paid calls.
std::shared_ptr<const ProviderRegistry> new_provider_registry();

inline void register_adapter(ProviderRegistry& registry, std::string_view capability, std::string_view provider,
                             runtime::RegistryEntry entry) {
  registry.register_adapter(capability, provider, std::move(entry));
}

// Closes every closer in list order, each awaited before the next starts, all of them even after one
// failed; true only when every close answered true (true for none).
boost::asio::awaitable<bool> close_providers(const ProviderRegistry& registry);

// Whether the registry serves a route as its table entry writes it: an adapter is registered for its
// capability and provider, and that adapter takes its contract. What doctor and planning ask before any
// call is made; a call on a route that fails this is refused by its adapter before it is sent.
struct RouteService {
  enum class Kind { Served, NoEntry, Refused };
  Kind kind = Kind::Served;
  std::string refusal;  // Refused: the adapter's words
  std::string named;    // Refused: the adapter the contract names, when that name alone is refused
};

RouteService route_service(const runtime::AdapterRegistry& registry, const core::Route& route);

}  // namespace zu::providers
