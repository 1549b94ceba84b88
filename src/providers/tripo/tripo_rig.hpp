#pragma once
// The Tripo rig adapter: `mesh.rig` on routes whose contract names "tripo-rig". Submit uploads the
// GLB, has Tripo check within 600 seconds whether it can be rigged as asked, and only then creates
// the rigging task, whose id goes into the handle beside the check's verdict; collect waits up to 600
// seconds and answers with the one rigged GLB.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/tripo/tripo_client.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

class TripoRigAdapter final : public runtime::JobAdapter {
 public:
  explicit TripoRigAdapter(TripoClient tripo) : tripo_(std::move(tripo)) {}
  boost::asio::awaitable<runtime::SubmitResult> submit(const runtime::CallInput& call) override;
  boost::asio::awaitable<runtime::CollectResult> collect(const runtime::CallInput& call,
                                                         const core::JsonValue& handle) override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;

 private:
  TripoClient tripo_;
};

}  // namespace zu::providers
