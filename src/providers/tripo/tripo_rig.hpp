#pragma once
// The Tripo rig adapter: `mesh.rig` on routes whose contract names "tripo-rig". Submit uploads the
// GLB, has Tripo check within 600 seconds whether it can be rigged as asked, and only then creates
// the rigging task, whose id goes into the handle beside the check's verdict; collect waits up to 600
// seconds and answers with the one rigged GLB.

#include <expected>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/tripo/tripo_client.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

// The model's bytes: "Tripo rigs a GLB, not <media type>", or "a rig call needs its model".
std::expected<std::string, std::string> rig_model_bytes(const runtime::CallInput& call);

// The member when it is a non-empty text, else the default.
std::string text_option(const core::JsonValue& request, std::string_view name, std::string_view fallback);

class TripoRigAdapter final : public runtime::JobAdapter {
 public:
  explicit TripoRigAdapter(TripoClient tripo) : tripo_(std::move(tripo)) {}
  boost::asio::awaitable<runtime::SubmitResult> submit(const runtime::CallInput& call) override;
  boost::asio::awaitable<runtime::CollectResult> collect(const runtime::CallInput& call,
                                                         const core::JsonValue& handle) override;

 private:
  TripoClient tripo_;
};

}  // namespace zu::providers
