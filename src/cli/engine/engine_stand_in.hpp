#pragma once
// The stand-in of a `run --stand-in` as the engine holds it: the answerer and the registry its answers
// are checked through, as one part that closing the engine closes.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "cli/engine/engine.hpp"
#include "providers/registry/provider_registry.hpp"
#include "runtime/stand_in/stand_in.hpp"

namespace zu::cli {

class RunStandIn final : public EnginePart {
 public:
  RunStandIn(std::shared_ptr<runtime::StandInAnswerer> answerer,
             std::shared_ptr<const providers::ProviderRegistry> registry)
      : answerer_(std::move(answerer)), registry_(std::move(registry)) {}
  boost::asio::awaitable<void> close() override;
  const std::shared_ptr<runtime::StandInAnswerer>& answerer() const { return answerer_; }
  const std::shared_ptr<const providers::ProviderRegistry>& registry() const { return registry_; }

 private:
  std::shared_ptr<runtime::StandInAnswerer> answerer_;
  std::shared_ptr<const providers::ProviderRegistry> registry_;
};

// The engine's stand-in, when it has one.
std::shared_ptr<RunStandIn> engine_stand_in(const Engine& engine);

}  // namespace zu::cli
