#pragma once
// The gateway's rig adapter of `mesh.rig`, a long job: an unrigged GLB sent to the route's rigging
// endpoint. When the route names a check endpoint, each submission first runs the gateway's rig
// check and waits for its verdict (600 s on the provider clock); a doubted model is refused unless
// the request allows it. The verdict travels in the job handle and comes back as the answer's facts.

#include <expected>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "providers/nq/nq_client.hpp"
#include "providers/nq/nq_job_states.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

extern const NqJobKind kNqRigKind;
extern const NqJobKind kNqRigCheckKind;

inline constexpr auto kNqRigCheckDeadline = std::chrono::seconds(600);

struct RigPlan {
  std::string endpoint;
  std::optional<std::string> check_endpoint;
  std::string rig_type;   // asked for: the request's, else "biped"
  core::JsonValue input;  // {rig_type, spec}
  std::string model;      // the GLB's bytes
  bool allow_negative_check = false;
};

// The rig job id of a handle this adapter wrote (plain, or with the check's verdict); none otherwise.
std::optional<std::string> read_nq_rig_handle(const core::JsonValue& handle);
std::expected<runtime::ProviderAnswer, std::string> read_nq_rig_output(std::string bytes);
// "NQ's rig check doubts this model (riggable=<true|false>, rig_type=<rig type>)".
std::string nq_rig_doubt_message(bool riggable, std::string_view rig_type);

// Its output check accepts every answer: the reader checked the bytes.
class NqRigAdapter final : public runtime::JobAdapter {
 public:
  explicit NqRigAdapter(NqClient client) : client_(std::move(client)) {}
  boost::asio::awaitable<runtime::SubmitResult> submit(const runtime::CallInput& call) override;
  boost::asio::awaitable<runtime::CollectResult> collect(const runtime::CallInput& call, const core::JsonValue& handle) override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;

 private:
  NqClient client_;
};

}  // namespace zu::providers
