#pragma once
// The gateway's mesh adapter of `mesh.generate`, a long job: two to four pictures of one object
// (front, and any of left, back, right) sent as a multipart form to the route's endpoint, the GLB
// collected later. Also what the mesh and rig adapters share: the contract of an endpoint job and
// the builder of its submission.

#include <array>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "providers/nq/nq_client.hpp"
#include "providers/nq/nq_job_states.hpp"
#include "providers/nq/nq_jobs.hpp"
#include "providers/transport/multipart.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

extern const NqJobKind kNqMeshKind;

// The views in the order their pictures are taken and sent.
inline constexpr std::array<std::string_view, 4> kNqViewNames = {"front", "left", "back", "right"};

struct NqEndpoints {
  std::string endpoint;
  std::optional<std::string> check_endpoint;  // only where the adapter allows one
};

// The route check of an endpoint job: the contract check with `members` allowed besides adapter and
// adapter_behavior, then `endpoint` (required) and `check_endpoint` (when allowed) as endpoint ids.
std::expected<NqEndpoints, std::string> check_nq_job_contract(const runtime::CallInput& call, std::string_view capability,
                                                              std::string_view adapter,
                                                              std::initializer_list<std::string_view> members);

// The mesh adapter's route check.
std::expected<NqEndpoints, std::string> nq_mesh_contract(const runtime::CallInput& call);

// POST <base>/endpoints/<endpoint>: the input as compact JSON in the text part "input", then the file
// parts in order; the credential, the given idempotency key, 120 s and a 4 MiB answer cap.
NqPreparedJob build_nq_job_request(const NqClient& client, std::string_view endpoint, std::string_view idempotency_key,
                                   const core::JsonValue& input, std::vector<FormPart> files);

// The result's member `glb`, or null.
const core::JsonValue* locate_nq_glb(const core::JsonValue& result);
std::expected<runtime::ProviderAnswer, std::string> read_nq_mesh_output(std::string bytes);
// Whether the bytes begin with the GLB signature "glTF".
bool is_glb(std::string_view bytes);

// Its output check accepts every answer: the reader checked the bytes.
class NqMeshAdapter final : public runtime::JobAdapter {
 public:
  explicit NqMeshAdapter(NqClient client) : client_(std::move(client)) {}
  boost::asio::awaitable<runtime::SubmitResult> submit(const runtime::CallInput& call) override;
  boost::asio::awaitable<runtime::CollectResult> collect(const runtime::CallInput& call, const core::JsonValue& handle) override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;

 private:
  NqClient client_;
};

}  // namespace zu::providers
